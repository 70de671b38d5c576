/*
 * Applies the matched resource's reply settings to the bytes of a reply and runs the session's
 * side of the anti-virus channel. should_alter_http_response tries its checks in a fixed order,
 * and the first one with a verdict returns; the anti-virus hand-over comes last. What has to
 * survive from one read to the next sits in a web_cs, made on first use by cs_of and released by
 * web_content_free. The channel is reached through the function table behind web_av_channel, and
 * its answers come back through the web_av_*_cb functions. Channel failures meet in
 * web_av_end_session.
 */
#include "qxauth/ahttpd/web_content.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxbase64.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxauth/auto_sense_av_client.h"
#include "qxauth/cab.h"
#include "qxauth/eht.h"
#include "qxauth/huntzip.h"

int web_cab_check_off = 0;
int web_erase_frames = 0;
int web_erase_meta = 0;

// Scan and channel state of one session. It owns the eraser, the CAB state and the open channel,
// and the scanners' states carry a search over from one read to the next.
struct web_cs {
    int mode = -1;  // eraser mode, -1 before the first call
    eht_conn* eraser = nullptr;
    int erased_noted = 0;
    cab_state* cab = nullptr;
    huntzip_state zip_plain;
    huntzip_state zip_decoded;
    B64BlockState b64{};
    int blocked = 0;
    int av_action = 0;
    void* av_id = nullptr;
    int av_failed = 0;
    int av_answered = 0;
};

namespace {

web_av_ops g_av;

web_cs* cs_of(http_sn* sn) {
    if (!sn->cs) sn->cs = new web_cs;
    return sn->cs;
}

// A session without an exception track keeps the track of its rule.
void switch_track(http_sn* sn) {
    if (!sn->except_track.empty()) sn->track = sn->except_track;
}

// The reason text is appended, so earlier text in log_reason stays in front of it. The log record
// itself is not sent here.
void refuse(http_sn* sn, const char* text) {
    sn->log_reason += text;
    switch_track(sn);
}

}  // namespace

web_av_ops& web_av_channel() { return g_av; }

void web_content_free(http_sn* sn) {
    web_cs* cs = sn->cs;
    if (!cs) return;
    // The channel is closed before the state that holds its id is deleted. Clearing sn->cs at the
    // end makes a second call return at once.
    if (cs->av_id && g_av.close) g_av.close(cs->av_id);
    EHT::free_conn_erasure(cs->eraser);
    cab_free_state(cs->cab);
    delete cs;
    sn->cs = nullptr;
}

int should_alter_http_response(http_sn* sn, const char* content_type, unsigned char* bytes, size_t count) {
    const QxSet* rs = sn->response;
    if (!rs) return WEB_REPLY_PASS;
    web_cs* cs = cs_of(sn);

    const char* type = qxobj_get_str(rs, "resp_type");
    if (*type) {
        std::string value = content_type ? content_type : "";
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        const char* sub = qxobj_get_str(rs, "resp_subtype");
        std::string pattern = std::string(type) + (sub ? sub : "");
        if (match_wild_lower(value.c_str(), pattern.c_str())) {
            if (qx_verbose) qx_debug_log(0, 0, "HTTP : should_alter_http_response Content Type strip");
            refuse(sn, "Web Content Security - Content Type strip.");
            return WEB_REPLY_REFUSE;
        }
    }

    int strip_java = qxobj_get_bool(rs, "strip_java");
    const char* magic = qxobj_get_str(rs, "resp_magic");
    // Java class files start with the bytes CA FE BA BE. A "resp_magic" of the resource takes the
    // place of this default, even with "strip_java" set.
    if ((!magic || !*magic) && strip_java) magic = "cafebabe";
    if (magic && *magic && count >= 4) {
        char hex[9];
        // The digits are lower case and match_wild minds case, so a magic pattern has to be
        // written in lower case. Eight digits and the terminating null fill the nine bytes.
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
        if (match_wild(hex, magic)) {
            refuse(sn, "Web Content Security - Java Applet code blocked.");
            cs->blocked = 1;
            return WEB_REPLY_REFUSE;
        }
    }

    if (strip_java && count > 0) {
        // Base64 turns four characters into three bytes, and the extra 8 leave room for the
        // rounding and for characters carried over: 1000 characters give a buffer of 758 bytes.
        std::vector<unsigned char> scratch(count / 4 * 3 + 8);
        // The decoder's state goes on across reads whichever bytes are
        // scanned, so that a Base64 body cut anywhere stays aligned.
        int decoded = b64_decode_block(reinterpret_cast<const char*>(bytes), static_cast<int>(count), scratch.data(),
                                       static_cast<int>(scratch.size()), &cs->b64);
        // The block counts as Base64 when it decodes to at least 65% of its length. Pure Base64
        // gives 75%, and line breaks lower that slightly; 1000 characters must give 650 bytes or
        // more.
        bool base64 = decoded > 0 && static_cast<size_t>(decoded) * 20 >= count * 13;
        int found;
        // Plain and decoded bytes have separate scanner states, since each state follows a ZIP
        // stream of its own across the reads.
        if (base64) {
            found = huntzip(scratch.data(), static_cast<size_t>(decoded), &cs->zip_decoded);
        } else {
            found = huntzip(bytes, count, &cs->zip_plain);
        }
        if (found > 0) {
            if (qx_verbose)
                qx_debug_log(0, 0, base64 ? "HTTP : should_alter_http_response Java applet in base64 zip file."
                                          : "HTTP : should_alter_http_response Java applet in plain zip file.");
            refuse(sn, base64 ? "Web Content Security - Java Applet in zip file strip."
                              : "Web Content Security - Java Applet in zip file blocked.");
            return WEB_REPLY_REFUSE;
        }
        if (!web_cab_check_off) {
            if (!cs->cab) cs->cab = cab_new_state();
            if (!cs->cab) {
                qx_error_log(0, 0, "HTTP : should_alter_http_response can't create cab");
                refuse(sn, "");
                return WEB_REPLY_REFUSE;
            }
            // A result of 0 means that the CAB scan has found an applet. It reads the bytes as
            // received, not the Base64 output.
            if (cab_check(bytes, count, cs->cab) == 0) {
                if (qx_verbose) qx_debug_log(0, 0, "HTTP : should_alter_http_response Java applet in cab file.");
                refuse(sn, "Web Content Security - Java Applet in cab file blocked.");
                cs->blocked = 1;
                return WEB_REPLY_REFUSE;
            }
        }
    }

    // The mode is settled once per session, at the first call that gets this far. A mode of 0
    // leaves the eraser null, and as it is no longer negative the settings are not read again.
    if (cs->mode < 0) {
        cs->mode = (qxobj_get_bool(rs, "strip_applet_tags") ? EHT_APPLET : 0) |
                   (qxobj_get_bool(rs, "strip_script_tags") ? EHT_SCRIPT : 0) |
                   (qxobj_get_bool(rs, "strip_active_tags") ? EHT_ACTIVE : 0) | (web_erase_frames ? EHT_FRAME : 0) |
                   (web_erase_meta ? EHT_META : 0);
        if (cs->mode) cs->eraser = EHT::setup_conn_erasure(cs->mode);
    }
    if (cs->eraser) {
        int erased = 0;
        if (EHT::erase_html_tags(bytes, count, cs->eraser, &erased) != 0) {
            qx_error_log(0, 0, "HTTP : should_alter_http_response error while erasing tags");
            return WEB_REPLY_PASS;
        }
        if (erased) {
            // The reason text goes in once, while the track switch and the log record below are
            // repeated for each block in which tags were erased.
            if (!cs->erased_noted) {
                cs->erased_noted = 1;
                sn->log_reason += "Web Content Security - Weeding out html tags";
            }
            if (qx_verbose) qx_debug_log(0, 0, "HTTP : should_alter_http_response - weeding out html tags.");
            switch_track(sn);
            http_sendlog(sn);
            return WEB_REPLY_ALTERED;
        }
    }

    int action = web_av_action(sn);
    if (action > AV_ACTION_NONE) {
        cs->av_action = action;
        check_for_virus(sn, action);
        return WEB_REPLY_TO_AV;
    }
    return WEB_REPLY_PASS;
}

// ---- CVP replies ------------------------------------------------------------------

int cvp_reply_refused(uint32_t status) {
    // Status 6 (passed, kind 4, not unsafe) gives 0. Status 38 (passed, unsafe, kind 4) gives 1,
    // while 42 (passed, unsafe, kind 8) gives 0 because the resource was replaced.
    if ((status & 3) != CVP_PASSED) return 1;
    uint32_t kind = status & CVP_KIND_MASK;
    // An unsafe resource that was neither replaced nor cured is unsafe still.
    if ((status & 48) == CVP_UNSAFE) return kind != 8 && kind != 12;
    return 0;
}

std::string cvp_status_text(uint32_t status, const char* message, int length) {
    std::string text;
    uint32_t kind = status & CVP_KIND_MASK;
    bool unsafe = (status & 48) == CVP_UNSAFE;
    if ((status & 3) != CVP_PASSED)
        text = "Content Security Server has rejected the requested resource";
    else if (unsafe)
        text = kind == 12  ? "Original resource was unsafe. Content Security Server has modified and cured the requested resource"
               : kind == 8 ? "Original resource was unsafe. Content Security Server has replaced the requested resource"
                           : "Invalid CVP response.";
    else
        text = kind == 12  ? "Content Security Server has modified and approved the requested resource"
               : kind == 4 ? "Content Security Server has approved the requested resource"
               : kind == 8 ? "Content Security Server has replaced and approved the requested resource"
                           : "Content Security Server has approved the requested resource. No information whether the "
                             "resource was Modified or Replaced";
    // The message is copied by length, so it needs no terminating null; without a message the text
    // ends with no ": ".
    if (message && length > 0) {
        text += ": ";
        text.append(message, static_cast<size_t>(length > 511 ? 511 : length));
    }
    return text;
}

// ---- The anti-virus channel ---------------------------------------------------------

int web_av_action(const http_sn* sn) {
    const char* v = sn->response ? qxobj_get_str(sn->response, "av_setting") : nullptr;
    // A missing, empty or "none" setting ends here; other values are left to av_action_of.
    if (!v || !*v || strcasecmp(v, "none") == 0) return AV_ACTION_NONE;
    return av_action_of(v);
}

// Shared by init_av_conn and check_for_virus. On failure it has already run web_av_end_session
// when it returns -1, so a caller must not go on with the session as if it were live.
static int open_channel(http_sn* sn, int action, const std::string& url, const char* who) {
    web_cs* cs = cs_of(sn);
    web_av_request req;
    req.url = url;
    req.mode = action == AV_ACTION_CURE ? 2 : 1;
    req.clnt_addr = sn->clnt_addr;
    req.clnt_port = sn->clnt_port;
    req.serv_addr = sn->dst_addr;
    req.serv_port = 80;
    req.method = sn->method;
    http_find_header(sn->hdrs, "Content-Type", &req.content_type);
    void* id = nullptr;
    // An operation that was not registered counts as a failed open, so a server without a channel
    // takes the same path as one whose channel refuses.
    if (!g_av.init_request || g_av.init_request(sn, req, &id) != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "HTTP: %s  qxav_init_request failed %x!!!", who, 0u);
        cs->av_failed = 1;
        web_av_end_session(sn);
        return -1;
    }
    cs->av_id = id;
    return 0;
}

int init_av_conn(http_sn* sn, int action) {
    std::string scheme = !sn->scheme.empty() && sn->scheme.size() < 8 ? sn->scheme : "http";
    return open_channel(sn, action, scheme + ":/" + sn->compare_uri, "init_av_conn");
}

int check_for_virus(http_sn* sn, int action) { return open_channel(sn, action, "", "check_for_virus"); }

// Takes the verdict on the resource. For an accepted reply it just logs; for a refused one it also
// stops the transfer, sends the information page and closes the channel.
void web_av_status_cb(http_sn* sn, void* id, uint32_t status, int length, const char* message) {
    if (!sn) return;
    web_cs* cs = cs_of(sn);
    std::string text = cvp_status_text(status, message, length);
    int refused = cvp_reply_refused(status);
    if ((status & 3) == CVP_PASSED && refused)
        qx_error_log(0, 0, "HTTP: The CVP has returned an invalid response pass %d, modified %d, original %d. Session dropped",
                     1, static_cast<int>((status & CVP_KIND_MASK) >> 2), static_cast<int>((status & 48) >> 4));
    // A session that is already ending gets no log record for a late verdict.
    if (sn->ending) {
        end_session(sn, 0);
        return;
    }
    // Tells web_av_end_session that a verdict has come, so that it does not end the session
    // itself.
    cs->av_answered = 1;
    if (refused) switch_track(sn);
    sn->log_reason += text;
    sn->log_kind = refused ? 3 : 2;
    http_sendlog(sn);
    if (refused) {
        http_av_stop(sn);
        build_and_send_av_inf_http_msg(sn, nullptr);
        if (g_av.close && id) g_av.close(id);
        // Without this, web_content_free would close the same channel a second time.
        cs->av_id = nullptr;
    }
}

void web_av_end_session(http_sn* sn) {
    web_cs* cs = cs_of(sn);
    // Set before the close, so a callback that comes from here on finds the session ending and
    // takes its early exit.
    sn->ending = 1;
    if (cs->av_id && g_av.close) g_av.close(cs->av_id);
    cs->av_id = nullptr;
    http_av_stop(sn);
    // A failed channel sends an error page and a session without a verdict is ended; after a
    // verdict nothing more happens here.
    if (cs->av_failed)
        build_and_send_aux_srvr_http_msg(sn, "Content Security Server", 1);
    else if (!cs->av_answered)
        end_session(sn, 0);
}

void web_av_avail_cb(http_sn* sn, void* id, int status) {
    if (!sn) {
        qx_error_log(0, 0, "HTTP: AV - web_av_avail got NULL opaque - returning");
        return;
    }
    web_cs* cs = cs_of(sn);
    // The id must be the one this session holds, so a late call for a channel already closed or
    // replaced does not touch the session.
    if (!id || id != cs->av_id) {
        qx_error_log(0, 0, "HTTP: AV - web_av_avail av_id == NULL");
        return;
    }
    if (status != 0) {
        cs->av_failed = 1;
        web_av_end_session(sn);
        return;
    }
    if (sn->ending) {
        end_session(sn, 0);
        return;
    }
    if (qx_verbose) qx_debug_log(0, 0, "web_av_avail_cb: rescheduling s_to_c_read");
    http_av_ready(sn);
}

void web_av_output_cb(http_sn* sn, const char* data, int len) {
    if (!sn || len < 0) return;
    if (sn->ending) {
        end_session(sn, 0);
        return;
    }
    // A length of 0 is still passed on below, as the end of the data.
    if (len == 0 && qx_verbose) qx_debug_log(0, 0, "HTTP : AV finished sending data back. %p", static_cast<void*>(sn));
    http_av_output(sn, data, len);
}

int web_av_send(http_sn* sn, const char* bytes, int len) {
    web_cs* cs = cs_of(sn);
    // No channel, no registered operation and a failing send share the path below. When -1 is
    // returned, the session's ending has already been started.
    if (cs->av_id && g_av.send && g_av.send(cs->av_id, bytes, len) == 0) return 0;
    qx_error_log(0, 0, "HTTP : s_to_c_read Couldn't complete the send to AV server. %p len %d", cs->av_id, len);
    cs->av_failed = 1;
    web_av_end_session(sn);
    return -1;
}

int web_av_accept(http_sn* sn) {
    web_cs* cs = cs_of(sn);
    // Fails in the same way as web_av_send, with the session's ending started before the return.
    if (cs->av_id && g_av.accept_data && g_av.accept_data(cs->av_id) == 0) return 0;
    qx_error_log(0, 0, "HTTP: s_to_c_write, AV - %s %p", "qxav_accept_data didn't succeed", cs->av_id);
    cs->av_failed = 1;
    web_av_end_session(sn);
    return -1;
}
