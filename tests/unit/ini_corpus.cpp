#include "ini_corpus.h"

#include <cstdio>

using namespace std::string_literals;

namespace {

const std::string kLongDigits(6000, '9');
const std::string kLongName(5000, 'x');

}  // namespace

const std::vector<ProfileCase>& ProfileCases() {
  static const std::vector<ProfileCase> cases = {
      {"LF line ends", "[MAIN]\ngain=8\n", "MAIN", "gain", "?", 4, "8"},
      {"CR LF line ends", "[MAIN]\r\ngain=8\r\n", "MAIN", "gain", "?", 4, "8"},
      {"CR line ends", "[MAIN]\rBAUD=3\rgain=8\r", "MAIN", "gain", "?", 4, "8"},
      {"a lone CR ends a line in a LF file", "[MAIN]\nBAUD=3\rgain=8\n", "MAIN", "BAUD", "?", 4, "3"},
      {"last line without a line end", "[MAIN]\ngain=8", "MAIN", "gain", "?", 4, "8"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[MAIN]\ngain=8\n", "MAIN", "gain", "?", 4, "8"},
      {"names without regard to case", "[main]\nGaIn=8\n", "MAIN", "gain", "?", 4, "8"},
      {"blanks around names and values", "  [ MAIN ]  \n \t gain \t= \v 8 \f\x1a\n", "MAIN", "gain", "?", 4, "8"},
      {"blanks around the names looked up", "[MAIN]\ngain=8\n", " MAIN\t", " gain ", "?", 4, "8"},
      {"blanks inside a name count", "[MAIN]\nga in=8\n", "MAIN", "gain", "?", 4, "?"},
      {"no-break space is no blank", "[MAIN]\ngain=\xA0" "8\xA0\n", "MAIN", "gain", "?", 8, "\xA0" "8\xA0"},
      {"double quotes", "[MAIN]\ngain=\"8\"\n", "MAIN", "gain", "?", 4, "8"},
      {"single quotes", "[MAIN]\ngain='8'\n", "MAIN", "gain", "?", 4, "8"},
      {"quotes that do not pair", "[MAIN]\ngain=\"8'\n", "MAIN", "gain", "?", 8, "\"8'"},
      {"a lone quote", "[MAIN]\ngain=\"\n", "MAIN", "gain", "?", 4, "\""},
      {"quotes around nothing", "[MAIN]\ngain=\"\"\n", "MAIN", "gain", "?", 4, ""},
      {"quotes inside blanks", "[MAIN]\ngain= \" 8 \" \n", "MAIN", "gain", "?", 8, " 8 "},
      {"quoted value that fits", "[MAIN]\ngain=\"128\"\n", "MAIN", "gain", "?", 5, "128"},
      {"quoted value whose closing quote just fits", "[MAIN]\ngain=\"128\"\n", "MAIN", "gain", "?", 4, "12"},
      {"quoted value cut", "[MAIN]\nRate=\"999.9999\"\n", "MAIN", "Rate", "?", 8, "999.999"},
      {"comment line", "[MAIN]\n;gain=8\n", "MAIN", "gain", "?", 4, "?"},
      {"a comment line is a key of its own", "[MAIN]\n; gain=8\n", "MAIN", "; gain", "?", 4, "8"},
      {"no comment after a value", "[MAIN]\ngain=8 ;note\n", "MAIN", "gain", "?", 16, "8 ;note"},
      {"duplicate keys: the first", "[MAIN]\ngain=8\nGAIN=16\n", "MAIN", "gain", "?", 4, "8"},
      {"duplicate sections: only the first", "[MAIN]\nBAUD=1\n[SubChannels]\n0=5\n[main]\ngain=8\n", "MAIN",
       "gain", "?", 4, "?"},
      {"a key line without =", "[MAIN]\ngain\n", "MAIN", "gain", "?", 4, "?"},
      {"an empty value", "[MAIN]\ngain=\n", "MAIN", "gain", "?", 4, ""},
      {"a value of blanks", "[MAIN]\ngain = \x1a\t\n", "MAIN", "gain", "?", 4, ""},
      {"a value with =", "[MAIN]\ngain==8\n", "MAIN", "gain", "?", 4, "=8"},
      {"text after the header", "[MAIN] x\ngain=8\n", "MAIN", "gain", "?", 4, "8"},
      {"the header runs to the last ]", "[MAIN]]\ngain=8\n", "MAIN", "gain", "?", 4, "?"},
      {"a header without ]", "[MAIN\ngain=8\n", "MAIN", "gain", "?", 4, "?"},
      {"keys before any section", "gain=8\n[MAIN]\nBAUD=1\n", "MAIN", "gain", "?", 4, "?"},
      {"a name ends at NUL", "[MAIN]\ngain\0x=8\n"s, "MAIN", "gain", "?", 4, "8"},
      {"a value ends at NUL", "[MAIN]\ngain=8\0" "9\n"s, "MAIN", "gain", "?", 4, "8"},
      {"a section name ends at NUL", "[MA\0IN]\ngain=8\n"s, "MA", "gain", "?", 4, "8"},
      {"control bytes are kept", "[MAIN]\ngain=\x01\x02\x1b\n", "MAIN", "gain", "?", 8, "\x01\x02\x1b"},
      {"high bytes are kept", "[MAIN]\ngain=\xff\xfe\x80\n", "MAIN", "gain", "?", 8, "\xff\xfe\x80"},
      {"a control byte before a name", "[MAIN]\n\x7fgain=2\n", "MAIN", "gain", "?", 4, "?"},
      {"cut to the buffer less one", "[MAIN]\nRXQUEUESIZE=1234567890\n", "MAIN", "RXQUEUESIZE", "?", 8, "1234567"},
      {"a very long value", "[MAIN]\nRate=" + kLongDigits + "\ngain=8\n", "MAIN", "Rate", "?", 8, "9999999"},
      {"after a very long value", "[MAIN]\nRate=" + kLongDigits + "\ngain=8\n", "MAIN", "gain", "?", 4, "8"},
      {"after a very long name", "[MAIN]\n" + kLongName + "=1\ngain=8\n", "MAIN", "gain", "?", 4, "8"},
      {"a buffer of one byte", "[MAIN]\ngain=8\n", "MAIN", "gain", "?", 1, ""},
      {"missing file", "", "MAIN", "gain", "?", 4, "?"},
      {"missing file, default cut", "", "MAIN", "gain", "default", 4, "def"},
      {"missing section", "[SubChannels]\ngain=8\n", "MAIN", "gain", "?", 4, "?"},
      {"missing key", "[MAIN]\nBAUD=1\n", "MAIN", "gain", "16", 4, "16"},
      {"default without its trailing spaces", "[MAIN]\n", "MAIN", "gain", "16   ", 8, "16"},
      {"default without its quotes", "[MAIN]\n", "MAIN", "gain", "\"16\"", 8, "16"},
      {"an empty key name finds a line without one", "[MAIN]\n=8\n", "MAIN", "", "?", 4, "8"},
      {"an empty key name, no such line", "[MAIN]\ngain=8\n", "MAIN", "", "?", 4, "?"},
  };
  return cases;
}

std::string Escaped(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      text += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      text += hex;
    }
  }
  return text;
}
