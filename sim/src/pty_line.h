// The module's end of the line: a pty master, plus a slave fd of its own so
// that the host may close and reopen the slave without hanging up the line.
#pragma once

#include <string>
#include <vector>

#include "qx40sim/simulator.h"

namespace qx40sim {

class PtyLine {
 public:
  // Creates the pair; when linkPath is not empty, a symlink to the slave
  // there (parent directories made, an existing entry replaced).
  explicit PtyLine(const std::string& linkPath);
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  int master() const { return master_; }
  bool open() const { return master_ >= 0; }
  const std::string& slavePath() const { return slavePath_; }
  const std::string& linkPath() const { return linkPath_; }

  // Watched for the host's opens and closes of the slave (-1: no watch).
  int watchFd() const { return watch_; }
  // Takes the opens and closes seen so far, with a note for each. When the
  // host has closed all it opened, its exclusive use (TIOCEXCL) is lifted:
  // since our own slave fd keeps the tty open, the flag would otherwise
  // outlive the host and refuse its next open (unless it runs as root).
  void takeOpensAndCloses(std::vector<std::string>& notes);

  LineSettings settings() const;
  int hostBaud() const;  // 0 when unknown
  // Closes master and slave: the host sees a hang-up. The link stays until
  // destruction, leading to a name that no device takes.
  void hangUp();

 private:
  void closeAll();
  std::string linkTarget() const;
  std::string hungUpTarget() const;

  int master_ = -1;
  int slave_ = -1;
  int watch_ = -1;
  int hostOpen_ = 0;
  uint64_t openings_ = 0;
  std::string slavePath_;
  std::string linkPath_;
};

}  // namespace qx40sim
