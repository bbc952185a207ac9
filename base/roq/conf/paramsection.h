// The load-exchange settings of the cluster file's Parameters section.
// Load collection reads them; the host table adjusts the exchange interval
// to the size of the cluster.
#pragma once

// Seconds between two load exchanges; 15 unless the cluster file says
// otherwise.
extern float exchIntvl;
