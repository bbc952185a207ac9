// Request codes and reply codes of the daemon's protocol: the opCode of a
// request header names what is asked, the opCode of a reply header says how
// it went.  Every program of the system and every daemon must agree on these
// numbers; codes without a name here have no meaning and no handler.
#pragma once

// Request codes.
enum roqReqCode {
    ROQ_PLACEMENT = 1,
    ROQ_LOAD_REQ = 2,
    ROQ_LOAD_ADJ = 3,
    ROQ_GET_CLUSNAME = 4,
    ROQ_GET_MASTINFO = 5,
    ROQ_GET_HOSTINFO = 6,
    ROQ_GET_CPUF = 7,
    ROQ_GET_INFO = 8,
    ROQ_GET_CLUSINFO = 9,
    ROQ_PING = 10,
    ROQ_CHK_RESREQ = 11,
    ROQ_GET_CLUSNAMES = 12,
    ROQ_DEBUGREQ = 13,
    ROQ_GET_RESOUINFO = 14,
    ROQ_VALID_HOST = 16,
    ROQ_SROQCONF_REQ = 17,
    ROQ_GET_CONF = 19,
    ROQ_UPDATE_CONF = 20,
    ROQ_UPDATE_ADMINS = 21,
    ROQ_ADD_HOST = 22,
    ROQ_REMOVE_HOST = 23,
    ROQ_GET_ALLHOSTS = 24,
    ROQ_GET_CLUSNAME1 = 25,
    ROQ_GET_MASTINFO1 = 26,
    ROQ_GET_PASSWD = 27,
    ROQ_CHECK_PASSWD = 28,
    ROQ_REMOVE_PASSWD = 29,
    ROQ_RELOAD_PASSWD = 30,
    ROQ_SET_PASSWD = 31,
    ROQ_CMD_SHOWCONF = 32,
    ROQ_GET_SHUTDOWNCODE = 33,
    ROQ_LIVE_CONF = 35,
    ROQ_EROQ_RESTART_NO_CHECK_PORT = 36,
    ROQ_REG_HOST = 39,
    ROQ_NO_OP = 40,
    ROQ_GPUTOPO_REQ = 41,
    ROQ_CPUBIND_INFO_REQ = 42,
    ROQ_REBOOT = 50,
    ROQ_LOCK_HOST = 51,
    ROQ_SERV_AVAIL = 52,
    ROQ_SHUTDOWN = 53,
    ROQ_DYN_REMOVE_HOST = 54,
    ROQ_ACTIVE_MODE = 55,
    ROQ_INACTIVE_MODE = 56,
    ROQ_EROQ_RESTART = 57,
    ROQ_ANNOUNCE_HOSTS = 58,
    ROQ_LOAD_UPD = 100,
    ROQ_JOB_XFER = 101,
    ROQ_MASTER_WHO = 102,
    ROQ_MASTER_ANN = 103,
    ROQ_CONF_INFO = 104,
    ROQ_CLUSTER_ANN = 105,
    // Between the masters of clusters.
    ROQ_CLUST_INFO = 200,
    ROQ_HINFO_REQ = 201,
    ROQ_HINFO_REPLY = 202,
    ROQ_LINFO_REQ = 203,
    ROQ_LINFO_REPLY = 204,
    ROQ_SHARED_RSC_INFO_REQ = 205,
    ROQ_SHARED_RSC_INFO_REPLY = 206,
};

// Reply codes: the opCode of every answer of the daemon.  The client side
// maps them to library errors through roqReplyToErrno_ (msg/callroq.h); a
// code it does not know becomes error 10000 + code.
enum roqReplyCode {
    ROQE_NO_ERR = 1,              // success; a body follows where asked for
    ROQE_WRONG_MASTER = 2,        // not the master; the body is a masterInfo
    ROQE_BAD_RESREQ = 3,          // bad resource-requirement syntax
    ROQE_NOT_ENOUGH_HOSTS = 4,    // not enough eligible hosts
    ROQE_NO_ELIGIBLE_HOST = 5,    // no eligible host
    ROQE_BAD_ARGS = 6,            // the body cannot be decoded or is malformed
    ROQE_PROTOCOL = 7,            // protocol error, also an unknown request code
    ROQE_MASTER_UNKNOWN = 8,      // the master is not known
    ROQE_PERM_DENIED = 9,         // permission denied
    ROQE_IGNORED = 10,            // operation ignored
    ROQE_BAD_HOST = 11,           // host name not recognizable
    ROQE_UNKNOWN_MODEL = 12,      // unknown host model
    ROQE_LOCKED = 13,             // host already locked
    ROQE_NOT_LOCKED = 14,         // host not locked
    ROQE_BAD_SERVID = 15,         // invalid service id
    ROQE_NON_NQX_HOST = 16,       // request from a host outside the cluster refused
    ROQE_UNKNOWN_RES = 17,        // unknown resource name
    ROQE_UNKNOWN_RES_VALUE = 18,  // unknown resource value
    ROQE_UNKNOWN_CLUSTER = 20,    // no cluster named by the request is known
    ROQE_NO_MEM = 21,             // memory allocation failed in the daemon
    ROQE_BAD_INDEX_LIST = 22,     // bad index name list
    ROQE_HOST_REFUSED = 23,       // the requesting host may not be served or joined
    ROQE_BAD_RESOURCE = 24,       // bad resource name
    ROQE_NO_SHARED_RES = 25,      // no shared resources
    ROQE_CONF_NOT_READY = 26,     // the daemon's configuration is not ready yet
    ROQE_DYNADD_DENIED = 28,      // dynamic host addition denied
    ROQE_BAD_PASSWD = 29,         // password incorrect
    ROQE_NO_PASSWD_USER = 30,     // user not in the password database
    ROQE_NOT_WINDOWS = 31,        // not a Windows host
    ROQE_NOT_CANDIDATE = 32,      // not a master candidate
    ROQE_BAD_ENV = 33,            // bad configuration environment
    ROQE_FILE_OPEN = 34,          // a file cannot be opened
    ROQE_NOT_FROM_MASTER = 35,    // must come from the master, a candidate or the local host
    ROQE_CONF_DUMP = 36,          // the configuration dump failed
    ROQE_UNRESOLVABLE = 37,       // unresolvable host ignored
    ROQE_NOT_CONSUMABLE = 38,     // resource not consumable
    ROQE_EXITING = 39,            // the host is in its exit loop after being refused
    ROQE_LIVE_PERSIST = 40,       // live reconfiguration could not be persisted
    ROQE_LIVE_FAILED = 41,        // live reconfiguration failed
    ROQE_CONTAINER = 44,          // a job container cannot be removed
    ROQE_REG_STATIC = 45,         // the registering host is a server or static client
    ROQE_REG_FAILED = 46,         // the host registration could not be completed
    ROQE_NO_SPACE = 47,           // no space left on the device
    ROQE_NO_GPU_TOPO = 48,        // no GPU topology on this host
    ROQE_GPU_TOPO_UNAVAIL = 49,   // GPU topology not available
    ROQE_CPUBIND = 50,            // CPU-binding information could not be initialised
};
