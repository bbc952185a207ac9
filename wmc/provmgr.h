// The provisioning manager: requests against the provisioning library.
#pragma once

struct wmc_gparams;

int wmc_provmgr_init();
void wmc_provmgr_fini();
int wmc_provmgr_set_params(const wmc_gparams* params);
int wmc_check_provision_requests();
// The worker's call step and polling step.
int wmc_trigger_prov_requests();
int wmc_enqueue_zu_prov_actions();
