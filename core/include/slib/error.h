/* Process-wide error state, error codes and the plain text logs. */
#ifndef SLIB_ERROR_H
#define SLIB_ERROR_H

/*
 * The C border: what every public function of the core library (slib/) and
 * of the platform services library (vako/) keeps, said here once. The line
 * above each prototype names only what is its own: its results, its codes,
 * what it leaves behind and who frees what.
 *
 * - A failure returns the function's failure value (-1, 0, NULL: its line
 *   says which) and records a code here (SLIBErrorGet), with the source
 *   and line of the step that failed. The codes a line lists are the
 *   function's own; "no code" means it records none of its own.
 * - A success never clears the code: read it only after a failure.
 * - Memory that runs out fails a function that allocates with its failure
 *   value and 0x0200 (SLIB_ERR_OUT_OF_MEMORY), "no code" or not, unless it
 *   has another way to the same result; its line names 0x0200 only where
 *   such a failure leaves something of its own (a block freed or kept).
 *   0x0200 is never overwritten: once a step fails for want of memory, no
 *   clean-up, fallback or later step of the operation records another code
 *   over it.
 * - A block handed to the caller is a malloc or realloc block, released by
 *   the library's own free operation that its line names (free(3) only
 *   where the line says so). A block or record the caller hands in stays
 *   the caller's unless the line says otherwise.
 * - No C++ exception leaves a library.
 */

#ifdef __cplusplus
extern "C" {
#endif

#define SLIB_ERR_BUFFER_SMALL  0x0100 /* caller's output buffer too small */
#define SLIB_ERR_OUT_OF_MEMORY 0x0200
#define SLIB_ERR_LOCK_TIMEOUT  0x0400
#define SLIB_ERR_LOCK_RELEASE  0x0500
#define SLIB_ERR_OPEN          0x0900 /* cannot open or create; or a directory */
#define SLIB_ERR_READ          0x0A00
#define SLIB_ERR_WRITE         0x0B00 /* write, flush, sync, chown, chmod, close */
#define SLIB_ERR_LOCK_DIR      0x0C00
#define SLIB_ERR_BAD_PARAMETER 0x0D00
#define SLIB_ERR_NOT_FOUND     0x2000
#define SLIB_ERR_STAT          0x2700
#define SLIB_ERR_RENAME        0x2800
#define SLIB_ERR_EXEC          0x2A00
#define SLIB_ERR_END_OF_ENUM   0xB500
#define SLIB_ERR_UNICODE       0x8000

#define SLIB_ERROR_MAX_FRAMES 64

typedef struct _tag_SLIBERRORSTATE_ {
    int code;
    int line;
    const char *szFile;
    int nFrame;
    char **ppszFrame;
    void *pFrame[SLIB_ERROR_MAX_FRAMES];
} SLIBERRORSTATE;

/* Records code with its source position and the stack trace. */
void SLIBErrorSetEx(int code, const char *szFile, int line);
/* Records code without a source position (file NULL, line 0). */
void SLIBErrorSet(int code);
/* The code recorded last. */
int SLIBErrorGet(void);
/* The recorded source file (a static string, not to be freed), or NULL. */
const char *SLIBErrorGetFile(void);
/* The recorded source line. */
int SLIBErrorGetLine(void);
/* Frees the recorded frame texts (also at the process's normal exit). */
void SLIBErrorBacktraceFree(void);
/* Prints the recorded frames on standard output, one per line. */
void SLIBErrorBacktracePrint(void);
/* Writes the recorded frames to the console and to the system log. */
void SLIBErrorBacktraceLog(void);

/* A text log is a regular file reached without following a symbolic link
 * at szPath; a link, FIFO, device or directory there is left alone. */
/* Empties the text log at szPath (created when missing); no result, no code. */
void SLIBErrorLogReset(const char *szPath);
/* Appends szText and a line feed to the text log, synced: 0, or -1 with
 * 0x0D00, 0x0900 (cannot be opened, or not a text log) or 0x0B00. */
int SLIBErrorLogSet(const char *szPath, const char *szText);

/* Records `code` at the failing step under src, the name of the source file
 * that holds the operation (the operation's name without its prefixes, in
 * lower-case words: "file_get_key_value" for SLIBFileGetKeyValue). */
#define SLIB_ERR_IN(src, code) SLIBErrorSetEx((code), (src), __LINE__)
/* Records `code` with this file's own name, for code whose operation has no
 * source name of its own. */
#define SLIB_ERR(code) SLIBErrorSetEx((code), __FILE_NAME__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
