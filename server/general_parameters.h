#pragma once
// The ParametriGenerali settings of sistema.txt, read once at start-up and read-only after.
// Only the fields the executive reads so far; the settings reader fills the rest.

struct GeneralParameters {
  int TimeBeforeSendErrorToGUI = 30;  // seconds after start during which errors go to a box
  int NoMessageBox = 0;               // 1: no box during that time either
  int EmergencyOnError = 1;           // 1: a program error stops the machine
};

GeneralParameters& Settings();
