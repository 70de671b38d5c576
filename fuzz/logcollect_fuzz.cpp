// A collected module's record stream, arriving in pieces: records of any
// origin and format number, format definitions and interface lists, written
// to the local log files or kept until their definitions come.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_collect.h"
#include "qxlog/qxlog_file.h"
#include "qxlog/qxlog_fmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::TempDir& dir = fuzz::install_dir();
    const fuzz::Input in = fuzz::split_options(data, size);
    dir.clear();
    dir.write_dir("log");
    dir.write_dir("state");
    int status = 0;
    QxLvFile* log = lvfile_open("qx.log", nullptr, 0, &status);
    QxLvFile* alog = in.options & 1 ? lvfile_open("qx.alog", nullptr, 0, &status) : nullptr;
    QxLvFile* vlog = in.options & 2 ? lvfile_open("qx.vlog", nullptr, 0, &status) : nullptr;
    if (log == nullptr) std::abort();
    qxlog_set_local_files(log, vlog, alog);
    QxLogModule* m = qxlog_module_new(0x0100007f);
    fuzz::Pieces pieces(in.payload, in.options);
    while (!pieces.done()) {
        std::string_view p = pieces.next();
        if (qxlog_collect_input(m, reinterpret_cast<const uint8_t*>(p.data()), p.size()) < 0) break;
    }
    if (qxlog_queued_count() > QXLOG_ORIGINS_MAX * QXLOG_QUEUED_MAX) std::abort();
    qxlog_module_free(m);
    qxlog_set_local_files(nullptr, nullptr, nullptr);
    lvfile_close(log);
    lvfile_close(alog);
    lvfile_close(vlog);
    qxlog_reset();
    log_formats_reset();
    return 0;
}
