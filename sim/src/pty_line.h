// The module's end of the line: a pty master, plus a slave fd of its own so
// that the host may close and reopen the slave without hanging up the line.
#pragma once

#include <string>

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

  LineSettings settings() const;
  int hostBaud() const;  // 0 when unknown
  // Closes master and slave: the host sees a hang-up. The link stays until
  // destruction.
  void hangUp();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string linkPath_;
};

}  // namespace qx40sim
