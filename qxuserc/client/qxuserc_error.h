// Engine error records and the results that may carry one.
//
// A user-visible failure travels as an error record: a message code of
// 1000..1049 and the text formatted from that code's message. Routines that
// may fail either way give a QxusercResult: 0 for success, a plain code
// (-1 internal failure, -2 already reported, -3 refused by the user), or an
// owned error record.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct QxusercError {
    int32_t code;
    std::string text;
};

// The message of a code, or null (logged) outside 1000..1049 and for the
// one code without a text.
const char* get_message(int code);

// The code's message formatted with the arguments into out (cut to size);
// 0, or -1 (logged under who) for a code without a message.
int qxuserc_format_message(const char* who, char* out, size_t size, int code, va_list args);

// A record of the code whose text is the code's message formatted with the
// arguments, cut to 511 bytes; null (logged) for a code without a message.
std::unique_ptr<QxusercError> qxuserc_error_new(int code, ...);

class QxusercResult {
public:
    QxusercResult(int status = 0) : status_(status) {}  // NOLINT: codes convert
    explicit QxusercResult(std::unique_ptr<QxusercError> error)
        : status_(error ? kError : -1), error_(std::move(error)) {}

    static constexpr int kError = 1;

    bool ok() const { return status_ == 0; }
    // 0, -1, -2, -3, or kError with an error record.
    int status() const { return status_; }
    const QxusercError* error() const { return error_.get(); }
    // The record's code, else the status.
    int code() const { return error_ ? error_->code : status_; }
    std::unique_ptr<QxusercError> release_error() {
        status_ = error_ ? -1 : status_;
        return std::move(error_);
    }

private:
    int status_;
    std::unique_ptr<QxusercError> error_;
};

// An error record made from the code and arguments; -1 when it cannot be made.
template <class... A>
QxusercResult qxuserc_error_result(int code, A... args) {
    return QxusercResult(qxuserc_error_new(code, args...));
}
