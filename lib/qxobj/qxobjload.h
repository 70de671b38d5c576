// Inside the objects-file module: loading with the outcome, and writing a
// set file durably.
#pragma once

#include <string>

#include "lib/qxset/qxset.h"

// As objfile_load; failed tells whether the file exists but could not be
// read or did not parse, so that it is never saved over.
QxSet* objfile_load_checked(const char* file_name, const char* directory, QxSet* database, int report,
                            bool* failed);

// Writes the set as text to the path, flushed and synced to disk and
// closed; each failure is logged ("Failed to open/flush/close '%s'").
// False on failure; the partial file is left for the caller.
bool objfile_write_path(const std::string& path, const QxSet* set, QxSet* database);
