#include "lib/qxu/qxrop.h"

#include <arpa/inet.h>

#include "lib/qxu/qxprint.h"

int rop_byte_swap(const uint32_t* block, size_t words, std::vector<uint32_t>* out) {
    if (!block || words == 0 || !out) return -1;
    uint32_t command = block[0];
    size_t used = words;
    switch (command) {
        case 1:
        case 2:
        case 3:
            break;
        case 4:
        case 5:
        case 6: {
            // The count comes from the caller's block: it must stay inside it.
            if (words < 2 || block[1] > words - 2) {
                qx_error_log(0, 0, "rop_byte_swap: count %u does not fit a block of %zu words\n",
                             words < 2 ? 0u : static_cast<unsigned>(block[1]), words);
                return -1;
            }
            used = 2 + block[1];
            break;
        }
        default:
            qx_error_log(0, 0, "rop_byte_swap: unknown command 0x%x\n", static_cast<unsigned>(command));
            return -1;
    }
    out->resize(used);
    for (size_t i = 0; i < used; ++i) (*out)[i] = htonl(block[i]);
    return 0;
}
