// The --save-options, checked against the saver of the output's format
// before libvips takes them: libvips only warns of a number out of range
// (and uses its default), and opens a colour profile's file as it is
// named, waiting on a FIFO and stopping the process on an empty file.
#pragma once
#include "tools/q0conv_files.h"

#include <string>

namespace q0conv {

class SaveOptions {
  public:
    // The options for the saver (libvips's class of it); a bad one fails,
    // naming out. A profile's file is opened here, checked to be a colour
    // profile, and given to libvips as that open file.
    SaveOptions(const std::string& options, const char* saver, const fs::path& out);
    ~SaveOptions();
    SaveOptions(const SaveOptions&) = delete;
    SaveOptions& operator=(const SaveOptions&) = delete;
    // As libvips is given them.
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    int profile_ = -1;
};

} // namespace q0conv
