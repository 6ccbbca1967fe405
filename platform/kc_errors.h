/* Error numbers of the cluster framework, shared by libkcha and libagentkit.
 * Every framework call returns one of these; kcds_error_string() gives its text. */
#ifndef KC_ERRORS_H
#define KC_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

enum kc_error {
  KC_OK = 0,             /* no error */
  KC_ENOMEM = 1,         /* not enough memory */
  KC_ENOSTORE = 2,       /* the cluster state store cannot be opened or read */
  KC_EINVAL = 3,         /* invalid argument, or a command failed */
  KC_EUNKNOWN_TAG = 4,   /* unknown tag or request */
  KC_ENOOBJ = 5,         /* no such node, resource group, resource or type */
  KC_EACCESS = 6,        /* cannot access */
  KC_ESEQID = 7,         /* handle out of date: the cluster configuration changed */
  KC_ENOPROP = 8,        /* no such property */
  KC_ESTATE = 9,         /* invalid state */
  KC_ENONODE = 10,       /* this process runs on no known cluster node (KC_NODE) */
  KC_ENOTAG = 11,        /* no such process monitor tag */
  KC_ETYPE = 12,         /* property value of another type */
  KC_EINTERNAL = 18,     /* internal error */
  KC_ETIMEDOUT = 31      /* time-out */
};

#ifdef __cplusplus
}
#endif

#endif /* KC_ERRORS_H */
