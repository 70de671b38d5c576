// The in-process kernel driver: serves the requests that reach it through
// qxdrv_device_io_control, and gives tests a control side: hold packets,
// raise traps, read and write tables, advance the clock, inspect the calls
// (recorded only while a test asks for it: qxenc runs on this driver for
// days, and its timers alone send a request every half second).
//
// Points the kernel leaves open, as this driver settles them:
// - a connection recorded with an idle time-out is a set (operation 0) in
//   "connections" followed by a time-out request (operation 5);
// - deleting every entry of a table is operation 8 (4 is no operation);
// - a kernel-buffer read asks for what the caller's record holds and gets
//   at most what the buffer has, the length word saying how much;
// - a saved buffer ("saved_kbuf_table", {key} -> {handle}) is kept for the
//   reader, who frees it;
// - an intercepted RDP datagram comes with trap 0x121 as a whole IPv4
//   datagram (header, options, UDP header, payload), padded to words.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/driver/qxdrv_download.h"
#include "platform/driver/qxdrv_kbuf.h"
#include "platform/driver/qxdrv_ledger.h"
#include "platform/driver/qxdrv_logchan.h"
#include "platform/driver/qxdrv_tables.h"

// Statuses the driver writes into the status byte.
constexpr int QXDRV_NO_ENTRY = 12;   // no such entry
constexpr int QXDRV_BAD_BLOCK = 22;  // malformed parameter block
constexpr int QXDRV_BAD_TOKEN = 14;  // a buffer token that does not resolve
constexpr int QXDRV_NO_ROOM = 28;    // the caller's buffer is too small

// One request as the driver saw it.
struct QxDrvCall {
    uint32_t code = 0;
    std::vector<uint8_t> block;  // the parameter block as it arrived
    int status = 0;              // the status byte answered
};

// How many of the latest seed words, filter downloads and unloads the
// settings keep; older ones are forgotten, as a kernel keeps no history.
constexpr size_t QXDRV_SETTINGS_KEPT = 64;

// What the configuration requests left behind.
struct QxDrvSettings {
    bool engine_up = false;        // 0x120
    bool dns_translation = false;  // 0x16c on, 0x170 off
    uint32_t debug_level = 0;      // 0x14
    uint16_t ike_port = 0;         // 0x138, network order as sent
    std::map<uint32_t, uint32_t> domains;          // 0x2c: host -> domain mask
    // The latest QXDRV_SETTINGS_KEPT of each, oldest first.
    std::vector<std::vector<uint8_t>> downloads;   // 0x08 descriptors
    std::vector<QxDrvDownload> filters;            // what each of them named
    std::vector<std::vector<uint8_t>> unloads;     // 0x1c filter records
    std::vector<uint32_t> seeds;                   // 0x54 random words
    std::vector<std::vector<uint32_t>> tracked;    // 0xe8 keys asked to be tracked
};

class QxDriver {
  public:
    QxDriver();
    ~QxDriver();
    QxDriver(const QxDriver&) = delete;
    QxDriver& operator=(const QxDriver&) = delete;

    // Driver side of one request: the status byte and the code's block of
    // length bytes, read and written in place. 0 when the driver answered
    // (the status is in *status), else an errno for a call the driver
    // refuses outright, which leaves both untouched.
    int request(uint32_t code, uint8_t* status, uint8_t* block, size_t length);
    int log_fd() const { return log_.read_fd(); }

    // Forgets every table, packet, buffer, setting and call, and empties the
    // log channel; the clock goes back to 0. Recording stays as it is.
    void reset();

    // Clock of the time-outs, in seconds.
    uint64_t now() const;
    void advance_clock(uint64_t seconds);

    // Tables as the kernel itself writes and reads them.
    void define_table(std::string_view name, std::vector<QxDrvAttr> attrs);
    int table_put(std::string_view name, std::vector<uint32_t> key, std::vector<uint32_t> value,
                  uint32_t extra1 = 0, uint32_t extra2 = 0);
    std::optional<QxDrvEntry> table_get(std::string_view name, std::span<const uint32_t> key) const;
    std::vector<QxDrvEntry> table_rows(std::string_view name) const;

    // Holds a packet of the 5-tuple and enters the tuple in
    // "encryption_requests" with the hold id as its value; returns the id.
    uint32_t hold_packet(const QxDrvTuple& t);
    QxDrvPacket packet_state(uint32_t id) const;
    // Held packets that no verdict has answered yet.
    std::vector<uint32_t> unanswered() const;
    // Verdicts for unknown or already answered packets, one line each.
    std::vector<std::string> faults() const;

    // Raises a trap through the log channel. Codes the engine serves must
    // come with their number of argument words; a trap of 0x11f, 0x124 or
    // 0x131 also makes the kernel's pending entry that its handler removes
    // ("trapped", "skip_key_requests", "logical_requests"). -1 when refused.
    int raise_trap(uint32_t code, std::span<const uint32_t> args,
                   std::span<const uint8_t> data = {});
    // An RDP datagram addressed to this host, intercepted: the packet is held
    // (t in host order, protocol 17) and trap 0x121 raised with {src, sport,
    // dst, dport, proto, hold id} and the whole IPv4 datagram as its data
    // (a 20-byte header plus ip_options, padded to words; an 8-byte UDP
    // header; the payload). The hold id, or 0 when refused.
    uint32_t intercept_datagram(const QxDrvTuple& t, std::span<const uint8_t> payload,
                                std::span<const uint8_t> ip_options = {});
    // A kernel buffer the driver keeps for user space to read once through
    // "saved_kbuf_table": {key} -> {handle}. The handle, or 0.
    uint32_t save_kbuf(std::vector<uint32_t> key, std::span<const uint8_t> bytes);
    // Any other record of the log channel (system events, domain queries).
    int post_record(std::span<const uint8_t> record, QxDrvTrailer trailer);
    // A whole block of the log channel as given: items {length, data} one
    // after another, or bytes that break the item rule.
    int post_block(std::span<const uint8_t> block);

    // Kernel buffers made by the kernel itself, and the view of all of them.
    uint32_t kbuf_create(std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> kbuf_bytes(uint32_t handle) const;
    bool kbuf_kept(uint32_t handle) const;
    size_t kbuf_live() const;

    // What the driver answers to the information requests.
    void set_interfaces(std::vector<std::string> names);
    // Makes the interface-list answer claim this many names, whatever it holds
    // (a driver that misreports); -1 restores the true count.
    void set_iflist_claim(int count);
    // Makes every row of the table-status answers claim this counts word
    // (key words low, value words high) instead of its own: a driver that
    // hands out rows a caller cannot use. -1 restores the true counts.
    void set_row_counts_claim(int64_t counts);
    void set_domain_data(std::vector<uint8_t> bytes);
    void set_filter_offset(uint32_t offset);
    void set_logical_server(uint32_t logical, uint32_t port, uint32_t real, uint32_t real_port);
    // The next request of the code is answered with this status, untouched.
    void inject_status(uint32_t code, int status);
    // Every set or modify of the named table is answered with this status
    // until called again with 0 (a kernel out of table room); the first
    // `after` writes still succeed (a kernel that fills up part-way).
    void refuse_table_writes(std::string_view name, int status, int after = 0);

    QxDrvSettings settings() const;
    // Every request from now on is kept for calls() while on; off (the
    // default) keeps none and forgets those kept.
    void record_calls(bool on);
    std::vector<QxDrvCall> calls() const;
    void clear_calls();

  private:
    int serve(uint32_t code, uint8_t* block, size_t length);
    int table_request(uint8_t* block);
    void define_downloaded_tables(const QxDrvDownload& d);
    int status_request(uint8_t* block);
    int release(uint32_t id);
    int discard(uint32_t id);
    int kbuf_request(uint8_t* block);
    // Drops the rows whose time-out has run out, with the kept buffers of
    // the saved-buffer rows among them: nobody can read those any more.
    void expire_rows();
    int iflist_request(uint8_t* block);
    int domain_request(uint8_t* block);
    int logical_request(uint8_t* block);
    int random_request(uint8_t* block);

    mutable std::mutex mutex_;
    uint64_t now_ = 0;
    QxDrvTables tables_;
    QxDrvLedger ledger_;
    QxDrvKbufs kbufs_;
    QxDrvLogChannel log_;
    QxDrvSettings settings_;
    bool recording_ = false;
    std::vector<QxDrvCall> calls_;
    std::vector<std::string> interfaces_;
    int iflist_claim_ = -1;
    int64_t row_counts_claim_ = -1;
    std::vector<uint8_t> domain_data_;
    uint32_t filter_offset_ = 0;
    std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> logical_;
    std::map<uint32_t, int> injected_;
    struct RefusedWrites {
        int status = 0;
        int passes = 0;
    };
    std::map<std::string, RefusedWrites, std::less<>> refused_writes_;
};

// Loads the driver under a kernel device name ("\Device\QX9"), or returns the
// one already loaded there. Handles opened on it stay valid until unload.
std::shared_ptr<QxDriver> qxdrv_load(const char* kernel_name);
// Unloads it: open handles then fail every request. -1 when none is loaded.
int qxdrv_unload(const char* kernel_name);
