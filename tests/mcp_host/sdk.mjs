// The official MCP TypeScript SDK's 1.x client line (@modelcontextprotocol/sdk), as host_test.mjs
// uses it: the same names for both lines, whose import paths and a few calls differ.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ListRootsRequestSchema, McpError } from "@modelcontextprotocol/sdk/types.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";

export const packageName = "@modelcontextprotocol/sdk";

export { Client, StdioClientTransport, AjvJsonSchemaValidator };

// The error the client throws for a JSON-RPC error answer.
export const ProtocolError = McpError;

export function onRootsList(client, handler) {
  client.setRequestHandler(ListRootsRequestSchema, handler);
}

export function callTool(client, params, options) {
  return client.callTool(params, undefined, options);
}

// The 1.x client always asks for its newest protocol version in `initialize` (no option names
// another): a session at an older version is asked for by the host's transport, which rewrites
// the client's `initialize` before it leaves.
export function clientOptionsForVersion() {
  return {};
}
export const rewritesInitialize = true;
