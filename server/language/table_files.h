#pragma once
// Text lines and numbers of the table files: lines of at most 127 characters, each holding
// up to 63 numbers (an optional sign or point, then digits and points; no exponent) between
// any other characters.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

constexpr int kLineChars = 127;
constexpr int kMostLineNumbers = 63;

// One line from offset: tabs and ^Z read as blanks, line feeds are skipped, a carriage
// return ends the line. 1 when a line was read (consumed: the bytes it took), 0 at the end
// of the file; a read error logs "Errore nella lettura del file" with the text read so far
// and answers 0.
int ReadFileLine(char (&line)[kLineChars + 1], std::FILE* file, long offset, long& consumed);

// The next number of text: 1 with *value and *next (the text after it), 0 when none is
// left.
int ParseNextNumber(std::string_view text, double* value, std::string_view* next);

// The numbers of a line in order, at most 63; answers their count.
int16_t ParseNumberLine(std::string_view line, double (&numbers)[kMostLineNumbers]);

// True for a name of at least 5 characters ending in ".txt" (letters in either case).
bool IsTxtFileName(std::string_view name);

// True for a Windows path under PathUtente or a DataRoots folder with no ".." among its
// components: the only files the language's data and table instructions may touch.
bool IsAllowedDataPath(const std::string& path);

// A line read from a low-level file handle, as ReadFileLine reads it.
int ReadFileLine(char (&line)[kLineChars + 1], int fd, long offset, long& consumed);
