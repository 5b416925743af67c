// The configuration file "QX40LINK.INI" in the Windows directory.
#pragma once

extern bool fIniWriteEnabled;

// Process attach: the writer stays off unless QX40LINK_INI_WRITE is "1".
void InitIniWriteSwitch();

bool IniFileExists();
// Reads the file over the record, key by key in a fixed order. Stops at the
// first key present with an empty value; what was read before stays.
bool LoadIniSetup();
// Writes the current setup into the file, keeping its other lines. Every
// entry is tried, also after one has failed.
bool WriteIniSetup();
