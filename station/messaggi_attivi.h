#pragma once
// The active catalogue messages: set, clear and clear all (the frame's WM_USER+3 and the
// sink's range clear), the scrolling of the message button, the count mirrored into a
// server global and the occurrences of logged messages in the daily log.
#include "hmibase/tavix.h"

class CStatoStazione;
struct CVoceErrore;

// Sets catalogue message numero: a new one goes to the head and is counted; one already
// active is shown again (and its time renewed) only after the latency.
void ImpostaMessaggioAttivo(CStatoStazione& app, int numero);
// Removes the active message numbered numero (the first found from the head), lowers the
// alarm count and mirrors it; then shows the head on the message line (or the empty text).
void RimuoviMessaggioAttivo(CStatoStazione& app, double numero);
void RimuoviTuttiMessaggi(CStatoStazione& app);
// The message button's click (datiUtente: the CStatoStazione): the upper half goes to the
// older message, the lower half to the newer one, wrapping at both ends.
void ScorriMessaggi(long datiUtente, bool metaSuperiore);
