/* Quoting of values that go into shell command lines, so that a property value is always
 * one shell word and can never run a command of its own. */
#ifndef COMMON_SHELL_WORD_H
#define COMMON_SHELL_WORD_H

#ifdef __cplusplus
extern "C" {
#endif

/* A value made only of letters, digits and _ . / : @ % + , - is returned as it is, so an
 * ordinary path or name stays as written; any other value (also the empty one, and one
 * holding "=", which could be read as an assignment) is put in single quotes, a single
 * quote inside written as '\''. A leading "-" is left as it is: quotes would not keep nimbom
 * from reading it as an option, and it has no "--" to end them. Newly allocated (free() it),
 * or null when memory runs out ("Out of memory." is logged). */
char *ds_shell_word(const char *value);

#ifdef __cplusplus
}
#endif

#endif /* COMMON_SHELL_WORD_H */
