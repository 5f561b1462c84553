#pragma once
// The texts of the device link's messages: the string table's when it has them, else the
// built-in Italian ones below (Windows-1252).
#include <cstdint>
#include <string>

enum class LinkMessage : uint32_t {
  AxisLabel = 169,     // "Asse: "
  SpindleLabel = 170,  // "Mandrino: "
  CorrectionReadError = 177,
  CoreCreationError = 185,
  Caption = 186,  // "Periferiche Velomarch™"
  PhysicalAxisDeclaration = 187,
  ErrorCode = 188,  // "Codice errore:"
  VirtualAxisDeclaration = 189,
  KernelInitialisation = 190,
  CorrectionLoad = 191,
  SpindleDeclaration = 192,
  DigitalInputDeclaration = 193,
  DigitalOutputDeclaration = 194,
  AnalogInputDeclaration = 195,
  AnalogOutputDeclaration = 196,
  TwinCatNotStarted = 235,
  TwinCatInputBytes = 236,
  TwinCatOutputBytes = 237,
};

std::string LinkMessageText(LinkMessage id);
// Any id: the string table's text, else the built-in one, else empty.
std::string LinkMessageText(uint32_t id);
