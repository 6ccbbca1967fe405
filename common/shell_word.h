/* Quoting of values that go into shell command lines, so that a property value is always
 * one shell word and can never run a command of its own. */
#ifndef COMMON_SHELL_WORD_H
#define COMMON_SHELL_WORD_H

#ifdef __cplusplus
extern "C" {
#endif

/* A value made only of letters, digits and _ . / : @ % + = , - is returned as it is; any
 * other value (also the empty one) is put in single quotes, a single quote inside written
 * as '\''. Newly allocated (free() it), or null when memory runs out ("Out of memory."
 * is logged). */
char *ds_shell_word(const char *value);

#ifdef __cplusplus
}
#endif

#endif /* COMMON_SHELL_WORD_H */
