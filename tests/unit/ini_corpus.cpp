/*
 * Two tables of configuration files and a byte printer. ProfileCases pairs the bytes of a file and
 * one lookup with the string the lookup must return; IniCases pairs a whole file with the setup
 * report lines and logging bits it must lead to. The first table pins how text is found, trimmed
 * and cut, the second what the loaded setup makes of such text, so a changed rule in the first can
 * move results in the second. Escaped turns bytes into printable text, so that control and high
 * bytes show in a failed comparison.
 */
#include "ini_corpus.h"

#include <cstdio>

using namespace std::string_literals;

namespace {

// Far longer than the 8-byte buffer that asks for it: the read must return seven nines, and the
// key on the next line must still be found.
const std::string kLongDigits(6000, '9');
// The same for a key name: the reader has to get past it to the line that follows.
const std::string kLongName(5000, 'x');

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. It copies the two long strings above, so the first call must come after this file's
// globals are constructed; a static initializer in another file could run too early.
const std::vector<ProfileCase>& ProfileCases() {
  // The usual default "?" tells two outcomes apart: "?" expected means no key was found, "" means
  // it was found with an empty value, as with "gain" against "gain=". The size counts the ending
  // zero, so 8 bytes hold 1234567. Quotes cost more at the edge: "128" in quotes needs 5 bytes and
  // comes back as 12 from 4. The s suffix keeps the bytes after an embedded NUL, and "\xA0" "8" is
  // split because a hex escape would swallow the 8.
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

// A report lists just the lines that differ from the built-in setup, so a rejected value shows by
// its absence: gain=3 adds no line. A missing sub-channel 0 is not the built-in 0 but 1, which is
// why most rows carry numChannels 2 and chan[0] 0x1; rows with a readable "0=" line do not.
const std::vector<IniCase>& IniCases() {
  // Some results come from narrowing or cutting instead of a check: comPort 300 becomes 44 and
  // BAUD 261 becomes 5 (both less 256), gain 1285 is cut to 128, and TXQUEUESIZE -5 wraps to
  // 4294967291. The single channel is main * 16 + sub: -3 and -1 give -49, and 9 and 99 are
  // limited to 5 and 15, giving 95. In the channel code row 0x5F counts 11 while 0x11 and -1 count
  // 1 each, 13 in all. An empty value ends the load with 0, yet the comPort read before it stays
  // 7.
  static const std::vector<IniCase> cases = {
      {"the example: the built-in setup, logging to the file",
       "[MAIN]\nTXQUEUESIZE=16\nRXQUEUESIZE=32000\nBAUD=0\ncomPort=0\nremoteAvg=1\ntScan=1\nRate=60.000\n"
       "singleChanScanMainChan=0\nsingleChanScanSubChan=0\nwordCnt=3\nbiPolar=1\nfilter=2\ngain=1\nLogScans=1\n"
       "[SubChannels]\n0=0\n1=16\n2=16\n3=16\n4=16\n5=16\n",
       "QX40LINK.INI", 1, {}, 1},
      {"only gain 8: every other key missing", "[MAIN]\ngain=8\n", "QX40LINK.INI", 1,
       {"numChannels: 2", "   QX40.chan[0]: 0x1", "gain: 8"}, 1},
      {"values outside their checks",
       "[MAIN]\nRXQUEUESIZE=1234567890\nBAUD=261\ncomPort=300\nremoteAvg=256\ntScan=7\nRate=1000\nwordCnt=4\n"
       "biPolar=7\nfilter=3\ngain=3\nLogScans=9\n",
       "QX40LINK.INI", 1,
       {"RXQUEUESIZE: 1234567", "comPort (zero based): 44", "numChannels: 2", "   QX40.chan[0]: 0x1", "tScan: 0",
        "baud: 5  (300)"},
       1},
      {"values inside their checks",
       "[MAIN]\nBAUD=6\nremoteAvg=128\ntScan=2\nRate=999.9999\nwordCnt=2\nbiPolar=0\nfilter=0\ngain=1285\n"
       "LogScans=2\n[SubChannels]\n0=0\n",
       "QX40LINK.INI", 1,
       {"average: 128", "tScan: 2", "wordCnt: 2", "biPolar: 0", "filter: 0  (4Hz.)", "gain: 128", "rate: 999.999023"},
       2},
      {"no lower bounds", "[MAIN]\nRate=-5\nLogScans=0\nsingleChanScanMainChan=-3\nsingleChanScanSubChan=-1\n",
       "QX40LINK.INI", 1,
       {"numChannels: 2", "   QX40.chan[0]: 0x1", "singleChan: -49", "channel: -3", "subChan: -1",
        "rate: -5.000000"},
       0},
      {"single channel above its bounds", "[MAIN]\nsingleChanScanMainChan=9\nsingleChanScanSubChan=99\nLogScans=3\n",
       "QX40LINK.INI", 1,
       {"numChannels: 2", "   QX40.chan[0]: 0x1", "singleChan: 95", "channel: 5", "subChan: 15"}, 3},
      {"an empty sub-channel is 0", "[MAIN]\nsingleChanScanMainChan=3\nsingleChanScanSubChan=\n", "QX40LINK.INI", 1,
       {"numChannels: 2", "   QX40.chan[0]: 0x1", "singleChan: 48", "channel: 3"}, 1},
      {"channel codes cleaned", "[SubChannels]\n0=80\n1=95\n2=?\n3=17\n4=-1\n", "QX40LINK.INI", 1,
       {"numChannels: 13", "   QX40.chan[0]: 0x10", "   QX40.chan[1]: 0x5F", "   QX40.chan[3]: 0x11",
        "   QX40.chan[4]: 0xFFFFFFFF"},
       1},
      {"values beginning with ? as missing", "[MAIN]\nTXQUEUESIZE=?\nBAUD=?3\ngain=?8\nRate=?\n[SubChannels]\n0=?x\n",
       "QX40LINK.INI", 1, {"numChannels: 2", "   QX40.chan[0]: 0x1"}, 1},
      // A rate beyond a double's range follows the rule of the rest.
      {"a rate too large for a double is not below 1000", "[MAIN]\nRate=1e999\n", "QX40LINK.INI", 1,
       {"numChannels: 2", "   QX40.chan[0]: 0x1"}, 1},
      {"a rate with an exponent", "[MAIN]\nRate=1.5e2\nTXQUEUESIZE=-5\n[SubChannels]\n0=0\n", "QX40LINK.INI", 1,
       {"TXQUEUESIZE: 4294967291", "rate: 150.000000"}, 1},
      {"the file's name in any case, CR LF, blanks, quotes, comments",
       "; QX40 set-up\r\n[main]\r\n  Gain = \"16\" \r\n\tcomport\t=\t'2'\r\n;gain=4\r\n[subchannels]\r\n0 = 0x5F\r\n",
       "qx40link.ini", 1, {"comPort (zero based): 2", "gain: 16"}, 1},
      {"an empty value stops the load", "[MAIN]\ncomPort=7\nremoteAvg=\ngain=8\n", "QX40LINK.INI", 0,
       {"comPort (zero based): 7"}, 1},
      {"no file", "", nullptr, 0, {}, 1},
  };
  return cases;
}

std::string Escaped(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    // Where char is signed, 0xFF would be -1 and print as FFFFFFFF; the cast keeps the value
    // within 0 to 255.
    const unsigned char u = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5C, so a literal backslash in the data cannot be mistaken
    // for the start of an escape.
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      text += c;
    } else {
      // Room for the backslash, the x, two digits and the ending zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      text += hex;
    }
  }
  return text;
}
