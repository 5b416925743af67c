// Configuration files shared by the tests of both targets: the Linux tests
// check them against the expected results, the wine tests run the same
// files through Windows' profile calls and the Windows DLL.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// One lookup in one file, with what Windows' profile calls return for it.
struct ProfileCase {
  const char* rule;  // the rule of the profile strings it shows
  std::string file;  // the file's bytes; empty: there is no file
  const char* section;
  const char* key;
  const char* defaultValue;
  uint32_t size;
  std::string expected;
};

const std::vector<ProfileCase>& ProfileCases();
inline void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.rule; }

// A configuration file and the setup it loads.
struct IniCase {
  const char* name;
  std::string file;
  const char* fileName;  // in the system directory; nullptr: no file
  uint8_t loaded;        // what EX_SetDevToIniSetup returns
  // The lines of the setup report that differ from the built-in setup's.
  std::vector<std::string> report;
  uint32_t logging;      // the data logging bits (1 file, 2 memory)
};

const std::vector<IniCase>& IniCases();
inline void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }

// The bytes as a readable text: printable ASCII as it is, the rest as \xNN.
std::string Escaped(const std::string& bytes);
