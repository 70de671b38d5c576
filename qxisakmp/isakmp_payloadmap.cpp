#include "qxisakmp/isakmp_payloadmap.h"

#include <new>

#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/qxikenames.h"

namespace {

struct Checklist {
    PayloadCheck cells[9][10][20];
};

constexpr PayloadCheck kCommon[] = {
    {PA_CERTREQ, 0, 3}, {PA_NOTIFY, 0, 3}, {PA_CERT, 0, 3}, {PA_VENDORID, 0, 3}};

constexpr void put(Checklist& c, int index, std::initializer_list<int> stages,
                   std::initializer_list<PayloadCheck> head) {
    for (int stage : stages) {
        int i = 0;
        for (const PayloadCheck& r : head) c.cells[index][stage - 1][i++] = r;
        for (const PayloadCheck& r : kCommon) c.cells[index][stage - 1][i++] = r;
    }
}

constexpr Checklist make_checklist() {
    Checklist c{};
    const PayloadCheck sa{PA_SA, 1, 1}, key{PA_KEY, 1, 1}, nonce{PA_NONCE, 1, 1}, id{PA_ID, 1, 1},
        sig{PA_SIG, 1, 1}, hash{PA_HASH, 1, 1}, attr{PA_ATTRIBUTE, 0, 3};
    // Main mode: signatures (and the first packets before the method is known).
    put(c, 0, {1, 2}, {sa});
    put(c, 0, {3, 4}, {key, nonce});
    put(c, 0, {5, 6}, {id, sig});
    // Main mode, pre-shared key.
    put(c, 1, {1, 2}, {sa});
    put(c, 1, {3, 4}, {key, nonce});
    put(c, 1, {5, 6}, {id, hash});
    // Main mode, revised encryption.
    put(c, 2, {1, 2}, {sa});
    put(c, 2, {3}, {{PA_HASH, 0, 1}, nonce, key, id});
    put(c, 2, {4}, {nonce, key, id});
    put(c, 2, {5, 6}, {hash});
    // Main mode, hybrid.
    put(c, 3, {1, 2}, {sa});
    put(c, 3, {3, 4}, {key, nonce});
    put(c, 3, {5}, {id, hash});
    put(c, 3, {6}, {id, sig});
    // Aggressive mode, signatures.
    put(c, 4, {1}, {sa, key, nonce, id});
    put(c, 4, {2}, {sa, key, nonce, id, attr, sig});
    put(c, 4, {3}, {attr, sig});
    // Aggressive mode, pre-shared key.
    put(c, 5, {1}, {sa, key, nonce, id});
    put(c, 5, {2}, {sa, key, nonce, id, attr, hash});
    put(c, 5, {3}, {attr, hash});
    // Quick mode.
    put(c, 6, {1, 2}, {hash, sa, nonce, {PA_KEY, 0, 1}, {PA_ID, 0, 2}});
    put(c, 6, {3}, {hash});
    // Informational.
    put(c, 7, {1}, {{PA_HASH, 0, 1}, {PA_NOTIFY, 0, 1}, {PA_DELETE, 0, 1}});
    // Configuration mode.
    put(c, 8, {1, 2}, {hash, {PA_ATTRIBUTE, 1, 1}});
    return c;
}

constexpr Checklist kChecklist = make_checklist();

PayloadMap* map_of(int phase, QxIkeNegCxt* cxt) {
    if (phase == PHASE_QUICK || phase == PHASE_CONFIG) return cxt->p2 ? &cxt->p2->map : nullptr;
    return cxt->p1 ? &cxt->p1->map : nullptr;
}

int fail(int* notify, int code) {
    if (notify != nullptr) *notify = code;
    return -1;
}

}  // namespace

const PayloadCheck (&PayloadChecklist)[9][10][20] = kChecklist.cells;

int phaseIndex(int phase, int auth_method, int informational) {
    if (informational) return 7;
    switch (phase) {
    case PHASE_MAIN:
        switch (auth_method) {
        case 0:
            if (qx_verbose) qx_debug_log(0, 0, "phaseIndex: authmethod is 0 assuming first or second packet (MM)");
            return 0;
        case AUTH_RSA_SIG: return 0;
        case AUTH_PRESHARED: return 1;
        case AUTH_RSA_ENC_REV: return 2;
        case AUTH_HYBRID_INIT_RSA: return 3;
        default:
            if (qx_verbose) qx_debug_log(0, 0, "phaseIndex: wrong authmethod %d for phase %d", auth_method, phase);
            return 2;
        }
    case PHASE_AGGRESSIVE:
        if (auth_method == AUTH_RSA_SIG) return 4;
        if (auth_method == 0) {
            if (qx_verbose) qx_debug_log(0, 0, "phaseIndex: authmethod is 0 assuming first or second packet (AGG).");
        } else if (auth_method != AUTH_PRESHARED && qx_verbose) {
            qx_debug_log(0, 0, "phaseIndex: wrong authmethod %d for phase %d", auth_method, phase);
        }
        return 5;
    case PHASE_QUICK: return 6;
    case PHASE_CONFIG: return 8;
    default:
        if (qx_verbose) qx_debug_log(0, 0, "phaseIndex: unknown phase %d", phase);
        return 6;
    }
}

int resetPayloadMap(int phase_index, int stage_index, PayloadMap* map) {
    const PayloadCheck* cell = kChecklist.cells[phase_index][stage_index];
    map->row_count = 0;
    map->end_offset = 0;
    try {
        int i = 0;
        for (; i < 20 && cell[i].type != 0; ++i) {
            PayloadMapRow& row = map->rows[i];
            row.type = cell[i].type;
            row.occurrences = 0;
            row.cursor = 0;
            row.capacity = 2;
            row.offsets.assign(2, 0);
            row.lengths.assign(2, 0);
            ++map->row_count;
        }
        if (i < 20) map->rows[i].type = 0;
    } catch (const std::bad_alloc&) {
        // Without its rows the map cannot say what the packet holds.
        map->row_count = 0;
        map->rows[0].type = 0;
        return -1;
    }
    return 0;
}

int increaseOccuranceCount(PayloadMapRow* row) {
    if (row->capacity < row->occurrences + 1) {
        const uint32_t capacity = row->capacity + 5;
        try {
            std::vector<uint32_t> offsets(row->offsets);
            std::vector<uint32_t> lengths(row->lengths);
            offsets.resize(capacity, 0);
            lengths.resize(capacity, 0);
            row->offsets.swap(offsets);
            row->lengths.swap(lengths);
        } catch (const std::bad_alloc&) {
            if (qx_verbose) qx_debug_log(0, 0, "increaseOccuranceCount: malloc failed");
            return -1;
        }
        if (qx_verbose)
            qx_debug_log(0, 0, "increaseOccuranceCount: increased from %d to %d for %s", row->occurrences,
                         capacity, qxisakmp_pa_table_name(row->type));
        row->capacity = capacity;
    }
    ++row->occurrences;
    return 0;
}

int updatePayloadMap(const uint8_t* packet, int, int, uint32_t packet_len, PayloadMap* map, int encrypted,
                     int* notify) {
    if (packet_len < kIsakmpHeaderLen) {
        if (qx_verbose) qx_debug_log(0, 0, "updatePayloadMap: packet of %u bytes has no header", packet_len);
        return fail(notify, NOTIFY_PAYLOAD_MALFORMED);
    }
    uint32_t type = packet[16];
    uint32_t pos = kIsakmpHeaderLen;
    while (type != 0 && pos < packet_len) {
        if (qx_verbose) qx_debug_log(0, 0, "-- updatePayloadMap: received payload %s.", qxisakmp_pa_table_name(type));
        PayloadMapRow* row = nullptr;
        for (uint32_t i = 0; i < map->row_count; ++i)
            if (map->rows[i].type == type) {
                row = &map->rows[i];
                break;
            }
        if (row == nullptr) {
            if (qx_verbose) qx_debug_log(0, 0, "updatePayloadMap: unexpected payload %s.", qxisakmp_pa_table_name(type));
            return fail(notify, NOTIFY_INVALID_PAYLOAD_TYPE);
        }
        // A generic header must be there, and a length below its own 4 bytes
        // would never move the walk on.
        const uint32_t length = pos + 4 <= packet_len ? get_be16(packet + pos + 2) : 0;
        if (length < 4) {
            if (qx_verbose) qx_debug_log(0, 0, "updatePayloadMap: payload %s of length %u at %u.",
                                         qxisakmp_pa_table_name(type), length, pos);
            return fail(notify, NOTIFY_PAYLOAD_MALFORMED);
        }
        const uint32_t next = packet[pos];
        if (increaseOccuranceCount(row) != 0) return -1;
        row->offsets[row->occurrences - 1] = pos;
        row->lengths[row->occurrences - 1] = length;
        if (row->occurrences >= 200) {
            if (qx_verbose)
                qx_debug_log(0, 0, "updatePayloadMap: %d occurances of payload %s fault.", row->occurrences,
                             qxisakmp_pa_table_name(type));
            return fail(notify, NOTIFY_TOO_MANY_OCCURRENCES);
        }
        pos += length;
        type = next;
    }
    if (type != 0) {
        if (qx_verbose)
            qx_debug_log(0, 0, "updatePayloadMap: reached packet end, but next payload was supposed to be %s",
                         qxisakmp_pa_table_name(type));
        return fail(notify, NOTIFY_PAYLOAD_MALFORMED);
    }
    if (pos > packet_len) {
        if (qx_verbose) qx_debug_log(0, 0, "updatePayloadMap: payloads size larger than packet size.");
        return fail(notify, NOTIFY_PAYLOAD_MALFORMED);
    }
    if (encrypted && (packet_len - kIsakmpHeaderLen) % 8 != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "updatePayloadMap: encryption sanity check failed.");
        return fail(notify, NOTIFY_PAYLOAD_MALFORMED);
    }
    map->end_offset = pos;
    return 0;
}

int checklistResult(int stage_index, int phase_index, const PayloadMap* map, int* notify) {
    const PayloadCheck* cell = kChecklist.cells[phase_index][stage_index];
    for (int i = 0; i < 20 && cell[i].type != 0; ++i) {
        const uint32_t n = map->rows[i].occurrences;
        const char* name = qxisakmp_pa_table_name(cell[i].type);
        const char* problem = nullptr;
        if (n == 0 && !cell[i].required) continue;
        if (n == 0)
            problem = "checklistResult: payload %s missing.";
        else if (cell[i].count_rule == 0)
            problem = "checklistResult: payload %s not expected.";
        else if (cell[i].count_rule == 1 && n != 1)
            problem = "checklistResult: payload %s appears %d timesinstead of once.";
        else if (cell[i].count_rule == 2 && n != 2)
            problem = "checklistResult: payload %s appears %d timesinstead of two.";
        if (problem != nullptr) {
            if (qx_verbose) qx_debug_log(0, 0, problem, name, n);
            return fail(notify, NOTIFY_PAYLOAD_MALFORMED);
        }
    }
    return 0;
}

int identifyPayloads(const uint8_t* packet, int phase, QxIkeNegCxt* cxt, int informational, int* notify) {
    int stage, phase_index;
    uint32_t packet_len;
    int encrypted;
    PayloadMap* map;
    if (phase == PHASE_QUICK || phase == PHASE_CONFIG) {
        if (!cxt->p2) return -1;
        stage = cxt->p2->stage;
        packet_len = cxt->p2->packet_len;
        encrypted = cxt->p2->encrypted;
        map = &cxt->p2->map;
        phase_index = phaseIndex(phase, 0, informational);
    } else {
        if (!cxt->p1) return -1;
        stage = cxt->p1->stage;
        packet_len = cxt->p1->packet_len;
        encrypted = cxt->p1->encrypted;
        map = &cxt->p1->map;
        phase_index = phaseIndex(phase, cxt->p1->auth_method, informational);
    }
    const int stage_index = informational ? 0 : stage - 1;
    if (stage_index < 0 || stage_index > 9) {
        if (qx_verbose)
            qx_debug_log(0, 0, "identifyPayloads: in phase %d stage_indx %dexceeds maximum.", phase, stage_index);
        return -1;
    }
    if (phase_index < 0 || phase_index > 8) {
        if (qx_verbose) qx_debug_log(0, 0, "identifyPayloads: unknown phase %d.", phase);
        return -1;
    }
    if (resetPayloadMap(phase_index, stage_index, map) != 0 ||
        updatePayloadMap(packet, stage_index, phase_index, packet_len, map, encrypted, notify) != 0 ||
        checklistResult(stage_index, phase_index, map, notify) != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "identifyPayloads: failed for phase %d stage %d.", phase, stage);
        return -1;
    }
    return 0;
}

int seekPayload(int type, int occurrence, int phase, QxIkeNegCxt* cxt, uint32_t* offset, int*) {
    PayloadMap* map = map_of(phase, cxt);
    if (map == nullptr) return -1;
    for (uint32_t i = 0; i < map->row_count; ++i) {
        PayloadMapRow& row = map->rows[i];
        if (row.type != type) continue;
        const uint32_t n = occurrence == 0 ? row.cursor + 1 : static_cast<uint32_t>(occurrence);
        if (occurrence < 0 || n < 1 || n > row.occurrences) return -1;
        *offset = row.offsets[n - 1];
        ++row.cursor;
        return static_cast<int>(i);
    }
    if (qx_verbose)
        qx_debug_log(0, 0, "seekPayload: match not found for payload %s in phase %d stage %d",
                     qxisakmp_pa_table_name(type), phase,
                     phase == PHASE_QUICK || phase == PHASE_CONFIG ? cxt->p2->stage : cxt->p1->stage);
    return -1;
}

namespace {

int lookup(const char* what, int row, int occurrence, int phase, QxIkeNegCxt* cxt, bool length) {
    PayloadMap* map = map_of(phase, cxt);
    if (map == nullptr || row < 0 || static_cast<uint32_t>(row) >= map->row_count || occurrence < 1 ||
        static_cast<uint32_t>(occurrence) > map->rows[row].occurrences) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: payload_index %d seq_num %d out of bounds.", what, row, occurrence - 1);
        return -1;
    }
    const PayloadMapRow& r = map->rows[row];
    return static_cast<int>(length ? r.lengths[occurrence - 1] : r.offsets[occurrence - 1]);
}

}  // namespace

int payloadOffset(int row, int occurrence, int phase, QxIkeNegCxt* cxt) {
    return lookup("payloadOffset", row, occurrence, phase, cxt, false);
}

int payloadLength(int row, int occurrence, int phase, QxIkeNegCxt* cxt) {
    return lookup("payloadLength", row, occurrence, phase, cxt, true);
}

void freePayloadMap(PayloadMap* map) {
    for (PayloadMapRow& row : map->rows) {
        std::vector<uint32_t>().swap(row.offsets);
        std::vector<uint32_t>().swap(row.lengths);
        row.capacity = 0;
        row.occurrences = 0;
    }
    map->row_count = 0;
}
