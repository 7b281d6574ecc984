#ifndef QUORVEL_REPORTING_DISPLAY_H
#define QUORVEL_REPORTING_DISPLAY_H

#include "QuorvelDisplayInterface.h"

// Passes everything on and counts the error lines, so that a failed update
// or recovery whose stage reported nothing gets a line of its own.
class ReportingDisplay final : public QuorvelDisplayInterface {
public:
    explicit ReportingDisplay(QuorvelDisplayInterface& out) : out_(out) { muted = out.muted; }

    int errors = 0;

    void display_progress(bool show) override { out_.display_progress(show); }
    void update_progress(double fraction, const char* label) override { out_.update_progress(fraction, label); }
    void update_spinner(bool active, const char* label) override { out_.update_spinner(active, label); }
    void info_message(const char* text) override { out_.info_message(text); }
    void error_message(const char* text) override
    {
        ++errors;
        out_.error_message(text);
    }

private:
    QuorvelDisplayInterface& out_;
};

#endif
