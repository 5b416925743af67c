// The directory of the files the library creates (scan logs, trace log,
// setup report), chosen without touching the process's current directory.
#pragma once

#include <string>

// "" or null: the current directory at each file's creation. Otherwise an
// existing directory, kept as its full path; false (and unchanged) when it
// is none.
bool SetFilesDirectory(const char* directory);
// As set: "" for the current directory.
std::string FilesDirectory();
// Where a file of this name is created now.
std::string LibraryFilePath(const std::string& name);
// The same as a full path, for telling the caller.
std::string FullLibraryFilePath(const std::string& name);
