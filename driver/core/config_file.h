// The configuration file "QX40LINK.INI" in the Windows directory.
#pragma once

#include <cstddef>

extern bool fIniWriteEnabled;

// Process attach: the writer stays off unless QX40LINK_INI_WRITE is "1".
void InitIniWriteSwitch();

bool IniFileExists();
enum class LoadResult { Loaded, EmptyValue, TooLarge, Unreadable, Missing };
// Reads the file over the record, key by key in a fixed order, the file
// itself read once and at most platform::kProfileFileLimit bytes of it.
// Stops at the first key present with an empty value; what was read
// before stays.
LoadResult LoadIniSetup();
// Writes the current setup into the file, keeping its other lines. Every
// entry is tried, also after one has failed.
bool WriteIniSetup();
// Whether the loader reads the file the writer writes back as the current
// setup; when not, `why` says which entries come back otherwise.
bool IniReadsBackTheSetup(char* why, size_t size);
