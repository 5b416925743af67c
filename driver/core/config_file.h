// The configuration file "QX40LINK.INI" in the Windows directory.
#pragma once

bool IniFileExists();
// Reads the file over the record, key by key in a fixed order. Stops at the
// first key present with an empty value; what was read before stays.
bool LoadIniSetup();
// Writes the current setup into the file, keeping its other lines. Every
// entry is tried, also after one has failed.
bool WriteIniSetup();
