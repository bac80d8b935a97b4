# Stand-in for the product's domain-rule script (a shell script behind the python stand-in):
# --qname NAME --qtype TYPE; prints a u32 test, fails, prints nothing, prints junk or a test
# beyond what iptables takes, by name.
[ "$1" = --qname ] && [ "$3" = --qtype ] || { echo "usage: --qname NAME --qtype TYPE" >&2; exit 2; }
case "$2" in
  good.example) printf '"0x28=0x04676f6f&&0x2c=0x64076578"\n' ;;
  bare.example) printf '0x2c=0x0:0xff' ;;
  fails.example) echo "unknown query type $4" >&2; exit 3 ;;
  empty.example) ;;
  flood.example) yes '"0x28=1"' | head -c 1048576 ;;
  junk.example) printf '"0x28=1" -j ACCEPT\n-A INPUT -j ACCEPT\n' ;;
  twelve.example) printf '"0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1"' ;;
  wide.example) printf '0x28=0x100000000' ;;
  blank.example) printf '"0 x28=1"' ;;
  values.example) printf '0x28=1,2,3,4,5,6,7,8,9,10,11' ;;
  *) echo "no rule for $2" >&2; exit 1 ;;
esac
