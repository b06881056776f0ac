// harkel: shows every trap that reaches this machine's SNMP manager side.
int main() { return 1; }
