// ISO program generation: the drawing's lines, circles, arcs and polylines chained into contours
// by nearest end point and written as numbered G00/G01/G02/G03 blocks in the X/Y plane.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "drawing_store.h"
#include "entity_geometry.h"

namespace durvane {

struct ParametriConversione {
  char NomeFile[256] = "";
  bool ReverseDirection = false;
  char NomeX[8] = "X";
  char NomeY[8] = "Y";
  char NomeZ[8] = "Z";  // kept and edited, never written
  double Feed = 5000;
  double DistanzaMassimaTraEnti = 5;
  int32_t TipoOffset = 1;  // 1 manual, 2 first entity at the origin, 3 rectangle at the origin
  double OffsetX = 0, OffsetY = 0, OffsetZ = 0;
  double ExtraOffsetX = 0, ExtraOffsetY = 0, ExtraOffsetZ = 0;
  int32_t RettangoloZoom[4] = {0, 0, 0, 0};  // left, top, right, bottom; top the smaller Y
  bool RettangoloValido = false;             // the rectangle is set, even one touching an axis
  bool MainProgram = true;
  char TestoInizioProgramma[1024] = "";
  char TestoFineProgramma[1024] = "";
  char TestoInizioProfilo[1024] = "";
  char TestoFineProfilo[1024] = "";
};

struct ElementoCatena {
  EntityHeader header;
  alignas(8) unsigned char data[4096];  // the entity's data; a polyline shares the store's vertices
  int32_t usato = 0;
  int32_t inizioProfilo = 0;
  int32_t invertito = 0;
};

// What a conversion met and did not write, by message: "ENT_POINT", "ENT_SOLID", ...
using ConversionReport = std::map<std::string, uint32_t>;
// Called once per message at the end of a conversion with its count.
using ConversionReportFn = std::function<void(const std::string& message, uint32_t count)>;

struct ContestoScrittura {
  std::FILE* file = nullptr;
  int32_t numeroBlocco = 10;
  int32_t nuovoProfilo = 1;
  int32_t invertito = 0;
  char nomeX[8] = "", nomeY[8] = "", nomeZ[8] = "";
  double ultimoX = 0, ultimoY = 0, ultimoZ = 0;  // program coordinates
  const char* testoInizioProfilo = "";
  bool failed = false;            // a write failed, a coordinate was not finite or blocks
                                  // reached too many entities
  bool notFinite = false;         // a coordinate was not finite
  bool blocksOverBudget = false;  // blocks reached more than kMaxBlockEntities entities
  BlockWalk blocks;               // shared by every element of one conversion
  ConversionReport* report = nullptr;
};

// Writes the program for the drawing's main list to NomeFile, through a temporary file that
// replaces it only when complete. 1 when written; 0 (old program kept) otherwise.
int ScriviProgrammaPrincipale(DrawingHandle handle, const ParametriConversione& parametri,
                              const ConversionReportFn& report = {});

// The blocks of one element, drawing coordinates shifted by (tx, ty). 0 when a write failed,
// a coordinate was not finite or the context's blocks reached more than kMaxBlockEntities
// entities (what was written is then cut short).
int ScriviBlocchiISO(DrawingHandle handle, const EntityHeader& header, const void* data,
                     ContestoScrittura& context, double tx, double ty);

// The start and end of an entity in the direction it is travelled; false for a kind without.
bool PuntoIniziale(uint16_t kind, const void* data, int32_t invertito, double& x, double& y);
bool PuntoFinale(uint16_t kind, const void* data, int32_t invertito, double& x, double& y);
void InvertiDirezione(ElementoCatena& element);

// The centre of a bulged segment from its file-order start and end.
void BulgeCentre(double startX, double startY, double endX, double endY, double bulge, double& cx,
                 double& cy);

}  // namespace durvane
