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

// Reply codes that the client side treats specially (the rest map to
// library errors through roqReplyToErrno_, msg/client.h).
enum roqReplyCode {
    ROQE_NO_ERR = 1,           // success; a body follows where asked for
    ROQE_WRONG_MASTER = 2,     // not the master; the body is a masterInfo
    ROQE_MASTER_UNKNOWN = 8,   // the master is not known
    ROQE_CONF_NOT_READY = 26,  // a slave's configuration is not ready yet
};
