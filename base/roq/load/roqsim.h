/* The entry points of a roq simulator plug-in, for the plug-in's authors.
 *
 * A simulator plug-in is a shared object "<NQX_LIBDIR>/<name>.so" (name from
 * NQX_ROQSIM_PLUGIN, "libroqsim" by default) that the master loads to take
 * the static configuration and the load of the cluster's virtual nodes
 * ("vnode" hosts) from a simulation instead of from their daemons.  It must
 * export all four entry points below with C linkage.
 *
 * The master calls them from its main thread only. */
#ifndef ROQ_ROQSIM_H
#define ROQ_ROQSIM_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the daemon tells the plug-in at start; valid during sim_roqinit
 * only (copy what is kept), except logFunc, valid for the process's life. */
typedef struct simInitParams {
    const char* confDir;                                        /* NQX_CONFDIR */
    const char* clusterName;                                    /* the local cluster */
    int logClassMask;                                           /* the daemon's debug classes */
    void (*logFunc)(int level, const char* format, va_list ap); /* the daemon's log */
    int port;                                                   /* NQB_QTA_PORT, -1 when unset */
    int timeout;                                                /* NQB_QTA_TIMEOUT, -1 when unset */
    int pollInterval;       /* NQX_CRAYLINUX_FRONT_NODES_POLL_INTERVAL, -1 when unset */
    const char* frontNodes; /* NQX_CRAYLINUX_FRONT_NODES, null when unset */
    int unitForLimits;      /* NQX_UNIT_FOR_LIMITS as a unit (0 bytes ... 7 Z) */
    int reserved;           /* 0 */
} simInitParams;

/* Load values of simHostAttr, in this order. */
enum {
    SIM_R15S,
    SIM_R1M,
    SIM_R15M,
    SIM_UT,
    SIM_PG,
    SIM_IO,
    SIM_LS,
    SIM_IT,
    SIM_TMP,
    SIM_SWP,
    SIM_MEM,
    SIM_NLOAD
};

/* One host as the simulation sees it.  The plug-in owns the record; it must
 * stay valid until the next call of sim_roqgethostattr. */
typedef struct simHostAttr {
    int maxCpus;        /* processors */
    int cores;          /* cores per processor */
    int threadsPerCore; /* threads per core */
    int maxMem;         /* MB */
    int maxSwap;        /* MB */
    int maxTmp;         /* MB */
    int nDisks;
    const char* hostType;  /* a type of the shared file, or null */
    const char* hostModel; /* a model of the shared file, or null */
    float load[SIM_NLOAD]; /* swp and mem in MB */
    int numaNodes;         /* 0 or less: no NUMA level */
} simHostAttr;

/* Modes of sim_roqgethostattr. */
enum { SIM_MODE_INFO = 0, SIM_MODE_CONF = 1, SIM_MODE_LOAD = 2 };

/* A version text, logged at load. */
const char* sim_roqgetversion(void);
/* 0 when the plug-in is ready. */
int sim_roqinit(simInitParams* params);
/* Reserved for an orderly end; must exist, never called. */
int sim_roqfin(void);
/* 0 with *attr set when the simulation knows the host; anything else
 * when it does not. */
int sim_roqgethostattr(const char* hostName, simHostAttr** attr, int mode);

#ifdef __cplusplus
}
#endif

#endif /* ROQ_ROQSIM_H */
