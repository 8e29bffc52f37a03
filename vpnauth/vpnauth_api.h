/* Marks the plug-in's exports: everything else in the library stays hidden,
 * and exports.map lists the names that may leave it. */
#ifndef VPNAUTH_API_H
#define VPNAUTH_API_H

#define VPNAUTH_API __attribute__((visibility("default")))

#endif
