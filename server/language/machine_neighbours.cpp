/*
 * Holds one shared set of hooks, created on first use.
 */
#include "server/language/machine_neighbours.h"

MachineNeighbours& MachineInstructionNeighbours() {
  static MachineNeighbours neighbours;
  return neighbours;
}
