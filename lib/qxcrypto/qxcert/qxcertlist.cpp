#include "lib/qxcrypto/qxcert/qxcertlist.h"

#include <cstdlib>
#include <cstring>

#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxu/qxprint.h"

namespace {
constexpr int kGrowth = 10;
}

qxCertList::qxCertList(int slots) {
    if (slots <= 0) return;
    slot_ = static_cast<qxSigned**>(std::calloc(static_cast<size_t>(slots), sizeof(qxSigned*)));
    if (slot_) slots_ = slots;
}

void qxCertList::copy(const qxCertList& other) {
    if (&other == this) return;
    free_all();
    const int n = other.count();
    if (n == 0) return;
    slot_ = static_cast<qxSigned**>(std::calloc(static_cast<size_t>(n), sizeof(qxSigned*)));
    if (!slot_) return;
    slots_ = n;
    int k = 0;
    for (int i = 0; i < other.slots_; ++i)
        if (other.slot_[i]) slot_[k++] = qxSigned_retain(other.slot_[i]);
}

int qxCertList::count() const {
    int n = 0;
    for (int i = 0; i < slots_; ++i)
        if (slot_[i]) ++n;
    return n;
}

int qxCertList::last_used() const {
    for (int i = slots_ - 1; i >= 0; --i)
        if (slot_[i]) return i;
    return -1;
}

qxSigned* qxCertList::at(int index) const {
    if (!slot_ || index < 0 || index >= slots_) return nullptr;
    return slot_[index];
}

qxCert* qxCertList::cert_at(int index) const {
    qxSigned* s = at(index);
    auto* c = dynamic_cast<qxCert*>(s);
    return c && c->valid() ? c : nullptr;
}

int qxCertList::add(qxSigned* object) {
    if (!object) return 0;
    if (!slot_) {
        slot_ = static_cast<qxSigned**>(std::calloc(kGrowth, sizeof(qxSigned*)));
        if (!slot_) {
            qxFreeSigned(object);
            return 0;
        }
        slots_ = kGrowth;
        slot_[0] = object;
        return slots_;
    }
    int at = last_used() + 1;
    if (at >= slots_) {
        auto* grown = static_cast<qxSigned**>(
            std::realloc(slot_, static_cast<size_t>(slots_ + kGrowth) * sizeof(qxSigned*)));
        if (!grown) {
            qxFreeSigned(object);
            return slots_;
        }
        std::memset(grown + slots_, 0, kGrowth * sizeof(qxSigned*));
        slot_ = grown;
        at = slots_;
        slots_ += kGrowth;
    }
    slot_[at] = object;
    return slots_;
}

void qxCertList::release(int index) {
    if (!slot_ || index < 0 || index >= slots_ || !slot_[index]) return;
    qxFreeSigned(slot_[index]);
    slot_[index] = nullptr;
}

void qxCertList::free_each() {
    for (int i = 0; i < slots_; ++i) release(i);
}

void qxCertList::free_all() {
    free_each();
    std::free(slot_);
    slot_ = nullptr;
    slots_ = 0;
}

void qxCertList::print(const char* title, int level) const {
    if (!qx_verbose) return;
    if (title)
        qx_debug_log(0, 0, "%s: %d certificates", title, count());
    else
        qx_debug_log(0, 0, "%d certificates", count());
    for (int i = 0; i < slots_; ++i)
        if (auto* c = dynamic_cast<qxCert*>(slot_[i])) c->log(level);
}
