#pragma once
// The words the automation language's listings colour: the instruction mnemonics and the
// expression evaluator's functions and operators, null-terminated arrays that live as long as
// the program (the views keep them by pointer). The program editor, the debugger and the
// automaton page show the same words.
namespace automazione {

char** ParoleChiave();
char** Costanti();

}  // namespace automazione
