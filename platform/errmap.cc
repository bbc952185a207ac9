#include "platform/errmap.h"

#include <cerrno>

namespace {
struct ErrPair {
    int err;
    int wsa;
};

// One row per errno that a socket call can leave and that Windows numbers.
const ErrPair kErrMap[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {ELOOP, 10062},           {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},    {EUSERS, 10068},
    {EDQUOT, 10069},          {ESTALE, 10070},       {EREMOTE, 10071},
};

struct WinText {
    int code;
    const char* text;
};

// Windows system error numbers that the system's own layer returns.
const WinText kWinTexts[] = {
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {50, "The request is not supported."},
    {87, "The parameter is incorrect."},
    {234, "More data is available."},
    {1326, "The user name or password is incorrect."},
    {1331, "This user can't sign in because this account is currently disabled."},
    {1793, "The user's account has expired."},
    {1907, "The user's password must be changed before signing in."},
};
}  // namespace

const char* winSystemErrorText(int code) {
    for (const WinText& t : kWinTexts)
        if (t.code == code)
            return t.text;
    return nullptr;
}

int wsaFromErrno(int err) {
    for (const ErrPair& p : kErrMap)
        if (p.err == err)
            return p.wsa;
    return 0;
}
