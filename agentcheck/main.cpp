// agentcheck: the scripted test console for the product's SNMP agent.
int main() { return 1; }
