// The Windows command line arrives as one text; the mingw runtime splits it
// into words before main runs and, with this switch on, also expands the
// wild cards in them ("*.c" becomes the matching names), as a shell would
// elsewhere. Names keep the "/" the user typed.
int _dowildcard = -1;
