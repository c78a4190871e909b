#pragma once
// Warnings: a line of text on standard error for something the window has
// no place for (a log line that was not written). Written at once, among the
// plain progress lines when they go there too; held until the window is
// left when standard error is the window's terminal; never onto the line
// (console.notice_fd).

void show_notice(const char* text);
// The way out, once the window is left: the lines held back.
void notice_finish();
