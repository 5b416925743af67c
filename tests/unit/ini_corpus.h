// Configuration files shared by the tests of both targets: the Linux tests
// check them against the expected results, the wine tests run the same
// files through Windows' profile calls and the Windows DLL.
#pragma once

#include <cstdint>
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

// The bytes as a readable text: printable ASCII as it is, the rest as \xNN.
std::string Escaped(const std::string& bytes);
