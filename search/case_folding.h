// The system's lowercasing (CharLowerA), as the data the pattern engine folds texts with under -i.
#ifndef HIVEHOUND_SEARCH_CASE_FOLDING_H
#define HIVEHOUND_SEARCH_CASE_FOLDING_H

#include "regex/regexp.h"

// The folding of CharLowerA, built once on the first call and kept for the run: on POSIX our own folding
// (ASCII and the two-byte UTF-8 letters that keep their length), on Windows the active code page's, byte by
// byte. Null where a table of single bytes cannot say what CharLowerA does (a Windows code page of more than
// one byte per character): case is then ignored by searching lowercased copies of the texts.
const RegexpFolding *case_folding_of_system();

#endif
