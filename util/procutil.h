// Helpers for the process around the library: environment settings that do
// not pile up, the version banner, exit-status texts, the directory part of
// a path, the display setting with the host name, 8-bit arguments, bind.
//
// Thread-safety: the environment is changed only on the main thread (other
// threads may be reading it); the static texts are the main thread's.
#pragma once

#include <sys/socket.h>

// Sets NAME to VALUE (null: the empty text) through putenv with a text the
// helper remembers, so a later setting of the same name frees the earlier
// text, after the new one is in place.  A null or empty name does nothing
// and gives 0.  -1 with nqerrno 23 when memory runs out, -1 with nqerrno 3
// when called off the main thread; a putenv failure gives its result.
// Beyond 1024 names the text is set but no longer remembered.
int setEnv_(const char* name, const char* value);
// Puts a complete "name=value" text into the environment (as setEnv_).
// -1 with nqerrno 3 for a null text or one without "=".
int putEnvCopy_(const char* text);

// Sets NQX_INVOKE_CMD to the base name of argv[0]; when the first option is
// exactly "-V", writes the version banner to standard error and exits 0.
void versionBanner_(int argc, char** argv);
// The banner's lines, as versionBanner_ writes them.
const char* versionBannerText_();

// A wait status as text ("Exited with code 1", "Terminated by signal 9",
// "Stopped by signal 19", "Core dump", "Invalid status N").  Static text.
const char* exitStatusText_(int status);

// The part of the path before its last "/" or "\", in a static 4096-byte
// buffer; null when there is no separator or it is the first character,
// or when the part would not fit.
const char* dirName_(const char* path);

// For a local display ("DISPLAY=:0", "DISPLAY=unix:0", "DISPLAY=localhost:0")
// "DISPLAY=<official host name><value>" in a static 80-byte buffer; any other
// text, an unknown host name or a result that does not fit gives the text.
const char* displayWithHost_(const char* display);

// With NQX_CONVERT_8BIT_INPUT "y" or "Y": every "\x" followed by three octal
// digits 200 to 377 in the arguments becomes the byte of that value.
void convert8bitArgs_(int argc, char** argv);

// The system's bind, unchanged.
int bindSock_(int sock, const struct sockaddr* addr, socklen_t len);
