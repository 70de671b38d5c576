// The anti-virus (CVP) back end over KELDA: one KELDA CVP session per
// channel. The front end's steps are called with its identifier, so a step
// for a channel the front end already forgot finds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct kelda_entity;
struct kelda_session;
struct kelda_info;

// ready(identifier, success, status)
using av_ready_step = void (*)(uint32_t id, bool success, int status);
// status(identifier, channel, status bits, message length, message, reply data)
using av_status_step = void (*)(uint32_t id, kelda_session* ch, int status, int len, const char* msg,
                                kelda_info* info);
// output(identifier, channel, bytes, length): 0 ends the data, -1 marks a
// channel lost before its end.
using av_output_step = void (*)(uint32_t id, kelda_session* ch, const char* bytes, int len);

struct av_steps {
    av_ready_step ready = nullptr;
    av_status_step status = nullptr;
    av_output_step output = nullptr;
};

// The request's parameters, handed unchanged to the server.
struct av_request {
    std::string url;
    int values[4] = {0, 0, 0, 0};
    int command = 0;
    std::string texts[3];
    std::vector<std::string> list;
    int further = 0;
    std::string text;
};

// The channel, or null. Ready comes at the next loop turn once the request
// is on its way, or with failure when the session goes first.
kelda_session* av_kelda_open(kelda_entity* server, uint32_t id, const av_steps& steps, const av_request& req);
int av_kelda_send(kelda_session* ch, const char* bytes, int len);
int av_kelda_accept_data(kelda_session* ch);
void av_kelda_drop(kelda_session* ch);
int av_kelda_live();
void av_kelda_reset();
