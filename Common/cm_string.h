/* Text helpers. Every text result is a new heap block that the caller frees;
 * no operation changes or keeps its inputs. */
#ifndef CM_STRING_H
#define CM_STRING_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

char* cm_strcat(const char* a, const char* b); /* null counts as "" */
char* cm_strcat3(const char* a, const char* b, const char* c);
char* cm_strdup(const char* str); /* null gives "" */
bool cm_endswith(const char* str, const char* end);
bool cm_nocase_endswith(const char* str, const char* end);
char* cm_trimstart(const char* str); /* blanks: space and tab */
char* cm_trimend(const char* str);
char* cm_trim(const char* str);
/* Splits str into words at any character of by; double or single quotes keep
 * separators inside a word and are dropped, a quote of the other kind inside
 * them is an ordinary character, and there is no escape character. Runs of
 * separators give no empty words. A quote still open at the end of str ends
 * the scan and the unfinished word is kept, as if the quote closed there. A
 * word list is a heap array of heap texts ending with a null pointer. */
char** cm_split(const char* str, const char* by);
/* Frees every text of a word list and then the list; null is ignored. */
void cm_free_list(char** list);
bool cm_strcaseequ(const char* a, const char* b); /* false when either is null */
int cm_hex(const char* str, int len);
/* An int as atoi reads it (leading blanks, a sign, digits; 0 when there is no
 * number), but digits beyond the int range clamp to INT_MIN/INT_MAX instead
 * of being undefined. Lenient on purpose: a module, and the ports of Host
 * and VirtualHost, read numbers as atoi always did. The strict reading is
 * cm_read_decimal (cm_decimal.h). */
int cm_atoi(const char* str);
char* cm_html_escape(const char* str); /* & < > */
char* cm_url_escape(const char* str);  /* 0x21-0x2C, 0x3A-0x40 */

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* Appends lead and then the two upper-case hexadecimal digits of c: the
 * one way every escape here and in log values writes a byte ("%2F",
 * "\x1B"). */
void cm_append_hex_escape(std::string& out, std::string_view lead, unsigned char c);
/* The same escapes appended to a string under construction, in one pass and
 * without a heap copy of their own; the bytes are those of cm_html_escape
 * and cm_url_escape. They may throw std::bad_alloc. */
void cm_append_html_escaped(std::string& out, std::string_view text);
void cm_append_url_escaped(std::string& out, std::string_view text);
/* Every byte outside RFC 3986 pchar and "/" as %HH (upper-case hex): a
 * decoded path as a URI carries it, "#", "?", "%", the space, controls and
 * bytes from 0x80 on included. */
void cm_append_path_escaped(std::string& out, std::string_view text);
/* A link of the directory listing: the bytes of cm_url_escape and those of
 * cm_append_path_escaped. */
void cm_append_link_escaped(std::string& out, std::string_view text);
/* The number of bytes that cm_append_html_escaped and cm_append_link_escaped
 * would append for text, counted without making them. */
size_t cm_html_escaped_length(std::string_view text);
size_t cm_link_escaped_length(std::string_view text);
/* dir, "/" and name: the path of an entry of a directory. */
std::string cm_path_join(std::string_view dir, std::string_view name);
#endif

#endif
