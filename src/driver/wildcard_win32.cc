// The Windows command line arrives as one text; the runtime's wide start-up
// splits it into words before wmain runs and, with this switch on, also
// expands the wild cards in them ("*.c" becomes the matching names, found by
// their wide names), as a shell would elsewhere. Names keep the "/" the user
// typed.
int _dowildcard = -1;
