// The questions that site-database code puts to the user. The user
// interface installs an implementation; until it does, nobody is asked and
// every question is answered the cautious way (Cancel), with a log line.
#pragma once

class QxusercAsk {
public:
    virtual ~QxusercAsk() = default;
    // A message box with OK and Cancel: 1 for OK, 0 for Cancel.
    virtual int ok_cancel(const char* caption, const char* text) = 0;
    // A message box with OK alone.
    virtual void notice(const char* caption, const char* text) = 0;
};

// Installs the asker (null removes it); it must outlive its installation.
void qxuserc_set_ask(QxusercAsk* ask);

// Puts the question to the installed asker: 1 OK, 0 Cancel or nobody to ask.
int qxuserc_ask_ok_cancel(const char* caption, const char* text);
void qxuserc_ask_notice(const char* caption, const char* text);
