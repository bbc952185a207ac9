// The password service: local programs read a user's stored password text
// and register or change it over a Unix-domain stream socket,
// "<run dir>/roq-<cluster id>.passwdnpp" ("roq-<cluster name>.passwdnpp"
// when the cluster has no id, "roq.passwdnpp" when the name is not known
// either; blanks become '_').  The run directory is NQX_RUNDIR, else
// /run/roq.  The socket is open to every local user (mode 0666); each
// request is judged by the peer's credentials: a get only for root or for
// the peer whose uid is the user's, a set only with the user's valid
// password.
//
// Protocol: NUL-terminated texts of at most 1024 bytes, any number per
// connection.  Connections are served side by side, 64 at most; one local
// account other than root holds at most 8 of them, and its connections
// beyond that are closed as they come.
//   set  "3 <user> <newText> [<oldText>]"   get  "30 <user>"
//   reply "4 <status> <payload>"
// Statuses: 8 done (get: the text follows), 5 the old text differs from the
// stored one, 6 failure (reason follows), 7 unknown request or too few
// words, 12 a word longer than its field (user 63, text 64 characters),
// 31 get: no record or an empty text.
//
// The service writes the password file through replacePasswdFile under
// passwdFileLock (passwdtab.h); the daemon's table sees the change by the
// file's identity.
#pragma once

#include <string>

// The body of the password-service thread (any argument); started once at
// the end of start-up.  Returns only when the socket cannot be set up, or
// after stopPasswdThrd_.
void* passwdThrd(void* arg);
// Tests only: ends a running passwdThrd (it returns soon after).
void stopPasswdThrd_();

// The socket's path on the server side: "" when it cannot be formed.
std::string passwdPipePath();
// The daemon's cluster name, which names the socket when the cluster has no
// id ("roq-<cluster>.passwdnpp"), so that daemons of several clusters on
// one machine do not share one socket.  Set before passwdThrd starts.
void setPasswdServiceCluster(const char* cluster);
// Removes the socket this process bound, when the path still is that
// socket (the daemon's stop; the thread's end does it too).
void removePasswdSocket();

// Stores newText for user (status 5, 6 or 8); a failure reason may be
// appended to reason (at most 1023 characters in all).
int passwdSrvc(const char* user, const char* newText, const char* oldText, char reason[1024]);

/* Client side. */
// Client results besides the statuses: 9 no connection, 10 the exchange
// failed or the reply was empty, 11 not a reply of this protocol, 12 the
// request text is longer than 1020 characters.
enum {
    PIPE_CONNECT_FAILED = 9,
    PIPE_IO_FAILED = 10,
    PIPE_PROTOCOL = 11,
    PIPE_BAD_REQUEST = 12,
};
// Sends "<code> <text>" to the service of the local host (host null, "."
// or this host's name; others are refused with 9: there is no remote
// access to a local socket) under the base name ("roq" or "roq-<id>");
// codes 3 and 30 go to "<base>.passwdnpp", others to "<base>.srvnpp".  0
// for status 8, the status for any other, or a result above.  The reply
// (1024 bytes) receives the reply text whenever one was read.
int sendPipeRequest_(const char* host, const char* base, int code, const char* text, char* reply);
// The message for a client result into buf (nothing for a null buffer).
void pipeStatusText(int code, const char* reply, char* buf, int size);

// The client flows: 0, or -1 with the reason in msg.  They read the
// environment from NQX_ENVDIR (cluster id and cipher setting).
// refreshPipePassword revalidates the stored text on the serving host;
// changePipePassword stores a new password, enciphered with the cluster's
// cipher.  User null: the caller's own cluster user.
int refreshPipePassword(const char* user, char* msg, int size);
int changePipePassword(const char* user, const char* password, char* msg, int size);
