// Evaluates one expression in the window's page through WebKit's remote inspector and prints its
// value as JSON.
// Usage: node --experimental-websocket page_call.mjs <inspector host:port> <expression>
import { Page, pageSocket } from "./inspector.mjs";

const [inspector, expression] = process.argv.slice(2);
const page = await Page.open(await pageSocket(inspector));
console.log(JSON.stringify(await page.evaluate(expression)));
page.close();
