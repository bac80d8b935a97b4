# Stand-in for the product's domain-rule script (a shell script behind the python stand-in):
# --qname NAME --qtype TYPE; prints a u32 test, fails, prints nothing or prints junk, by name.
[ "$1" = --qname ] && [ "$3" = --qtype ] || { echo "usage: --qname NAME --qtype TYPE" >&2; exit 2; }
case "$2" in
  good.example) printf '"0x28=0x04676f6f&&0x2c=0x64076578"\n' ;;
  bare.example) printf '0x2c=0x0:0xff' ;;
  fails.example) echo "unknown query type $4" >&2; exit 3 ;;
  empty.example) ;;
  junk.example) printf '"0x28=1" -j ACCEPT\n-A INPUT -j ACCEPT\n' ;;
  *) echo "no rule for $2" >&2; exit 1 ;;
esac
