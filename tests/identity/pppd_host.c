/* pppd's hook variables, so that the plug-in loads into a test program:
 * the plug-in sets them; nothing here calls them. */
#include <pppd/pppd.h>
/* chap-new.h relies on pppd.h coming first. */
#include <pppd/chap-new.h>

#define HOOK(name) __typeof__(name) name = 0

HOOK(new_phase_hook);
HOOK(idle_time_hook);
HOOK(holdoff_hook);
HOOK(pap_check_hook);
HOOK(pap_auth_hook);
HOOK(pap_logout_hook);
HOOK(pap_passwd_hook);
HOOK(allowed_address_hook);
HOOK(ip_up_hook);
HOOK(ip_down_hook);
HOOK(ip_choose_hook);
HOOK(ipv6_up_hook);
HOOK(ipv6_down_hook);
HOOK(chap_check_hook);
HOOK(chap_passwd_hook);
HOOK(multilink_join_hook);
HOOK(chap_verify_hook);
HOOK(snoop_recv_hook);
HOOK(snoop_send_hook);
