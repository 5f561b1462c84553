#pragma once
// What both process pages ask of the server for a process: its digital points by name.
#include <string>

#include "hmibase/tavix.h"

// Digital inputs and outputs by name: ReadIO/WriteIO kind 1 (by name), value kind 1; a read
// that the server leaves unset (or no server) gives 0. Write results are ignored.
int GetInput(IVelomarch* server, const std::string& nome);
int GetOutput(IVelomarch* server, const std::string& nome);
void SetInput(IVelomarch* server, const std::string& nome, int valore);
void SetOutput(IVelomarch* server, const std::string& nome, int valore);
