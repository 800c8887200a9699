// The stand-in motion runner (see ../standin.mjs).
import { main } from '../standin.mjs';
await main('motion');
