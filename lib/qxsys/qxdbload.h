// The database download: a policy's object and database images made the
// local databases.
#pragma once

#include <cstdint>
#include <span>

#include "lib/qxsys/qxpolicy.h"

class QxSet;

// Builds the user database from a decoded database set; 0 or -1. The
// authentication library installs it.
using QxDatabaseBuilder = int (*)(QxSet* database);
// Returns the builder it replaces; null removes it.
QxDatabaseBuilder qx_set_database_builder(QxDatabaseBuilder builder);

// Downloads the record's object image and then its database image: 0, 1
// for a record with neither, -1 on failure (logged).
int qx_dbdownload(const char* host, const QxLoadRecord* rec);
// Decodes the object image, writes it as "objects.C.tmp" of "database" and
// makes it the thread's objects database. Before control version
// 0x30000000 the services "http" and "ftp" get their resources. 0 or -1.
int qx_objects_download(const char* host, std::span<const uint8_t> image);
// Decodes the database image and builds the user database from it. 0 or -1.
int qx_database_download(const char* host, std::span<const uint8_t> image);
