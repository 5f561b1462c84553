/*
 * Defines the three parse-error cells, which start at 0, IsoParseError's None.
 */
#include "server/iso/block/iso_parse_error.h"

int16_t IsoParseErrorWord = 0;
int16_t IsoParseErrorWordForatrice = 0;
int16_t IsoParseErrorWordTornio = 0;
