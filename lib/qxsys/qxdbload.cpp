#include "lib/qxsys/qxdbload.h"

#include <atomic>
#include <memory>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxset/qxsetbin.h"
#include "lib/qxsys/qxlocal.h"
#include "lib/qxu/qxprint.h"

namespace {

// Before this control version the web and file-transfer services carried
// no resources of their own.
constexpr uint32_t kResourcesVersion = 0x30000000;

std::atomic<QxDatabaseBuilder> g_builder{nullptr};

struct Unref {
    void operator()(QxSet* s) const { QxSet_unref(s); }
};
using Owned = std::unique_ptr<QxSet, Unref>;

Owned decode(std::span<const uint8_t> image) {
    QxSet* set = image.empty() ? nullptr : DecodeQxSet(image.data(), image.size(), nullptr);
    if (set) QxSet_ref(set);
    return Owned(set);
}

bool add_resource(QxSet* objects, const char* service, const char* resource) {
    QxSet* servobj = qxobj_find_or_add(objects, "servobj", 0);
    QxSet* obj = servobj ? qxobj_find_in_db(servobj, service) : nullptr;
    if (!obj) return true;
    QxSet* ref = qxobj_make_ref_name(resource);
    if (!ref || qxobj_set_member(obj, "resource", ref) != 0) {
        if (ref) {
            QxSet_ref(ref);
            QxSet_unref(ref);
        }
        qx_error_log(0, 0, "add_res : memory allocation error");
        return false;
    }
    return true;
}

}  // namespace

QxDatabaseBuilder qx_set_database_builder(QxDatabaseBuilder builder) { return g_builder.exchange(builder); }

int qx_objects_download(const char* /*host*/, std::span<const uint8_t> image) {
    Owned objects = decode(image);
    if (!objects) {
        qx_error_log(0, 0, "Failed to decode objects");
        return -1;
    }
    if (qx_control_version() < kResourcesVersion &&
        (!add_resource(objects.get(), "http", "URI spec") || !add_resource(objects.get(), "ftp", "FTP spec")))
        return -1;
    if (qxobj_write_file(objects.get(), "objects.C", "database", nullptr) != 0) {
        qx_error_log(0, 0, "Unable to write objects.C.tmp");
        return -1;
    }
    objfile_set_objects(objects.get());
    qx_error_log(0, 0, "qx_objects_download: objects build success");
    return 0;
}

int qx_database_download(const char* /*host*/, std::span<const uint8_t> image) {
    Owned database = decode(image);
    if (!database) {
        qx_error_log(0, 0, "Failed to decode database");
        return -1;
    }
    QxDatabaseBuilder build = g_builder.load();
    if (!build) {
        // This program carries no user database: the image is checked only,
        // and the log says so, so a dropped database is never silent.
        qx_error_log(0, 0, "qx_database_download: no user database in this program, image checked only");
        return 0;
    }
    if (build(database.get()) != 0) {
        qx_error_log(0, 0, "Database build failed");
        return -1;
    }
    qx_error_log(0, 0, "qx_database_download: database build success");
    return 0;
}

int qx_dbdownload(const char* host, const QxLoadRecord* rec) {
    if (!rec || (rec->objects_image.empty() && rec->db_image.empty())) {
        qx_error_log(0, 0, "qx_dbdownload: empty database");
        return 1;
    }
    if (qx_objects_download(host, rec->objects_image) != 0) return -1;
    return qx_database_download(host, rec->db_image);
}
